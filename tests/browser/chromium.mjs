// Chromium as the tests start it: Debian's, found on PATH (or CHROMIUM), with nothing
// that reaches out to the network.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
        } catch { /* not on PATH */ }
    }
    throw new Error('no Chromium on PATH; set CHROMIUM');
}

// Names in mapped are resolved to loopback. Playwright turns the back/forward cache
// off; `backForwardCache` leaves it on, as it is in a user's browser, for what Back
// and Forward show.
export function launchChromium(mapped = [], { backForwardCache = false } = {}) {
    return chromium.launch({
        executablePath: findChromium(),
        ignoreDefaultArgs: backForwardCache ? ['--disable-back-forward-cache'] : [],
        args: [
            ...mapped.map((name) => `--host-resolver-rules=MAP ${name} 127.0.0.1`),
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
        ],
    });
}
