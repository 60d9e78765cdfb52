// Through the TLS proxy on a name that is not localhost, as users meet a deployment:
// run by tests/e2e/instances_test.sh, which sets up the instances and the proxy and
// gives its origin in ORIGIN (a name mapped to loopback, with the test's certificate).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';

const origin = process.env.ORIGIN;
let browser;

before(async () => {
    assert.ok(origin, 'ORIGIN must name the proxy, e.g. https://passwords.test:8443');
    browser = await launchChromium([new URL(origin).hostname]);
});

after(async () => {
    await browser?.close();
});

test('over https on a real name the page is a secure origin, served over HTTP/2', async () => {
    // The test's own certificate is accepted for this run only.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', async (dialog) => {
        dialogs.push(dialog.message());
        await dialog.accept();
    });
    await page.goto(origin + '/');
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol), 'h2');
    const shown = () => page.locator('#password').innerText();
    const first = await shown();
    assert.match(first, /^[A-Za-z0-9]{32}$/);

    // The copy button takes the Clipboard API, not the selection fallback.
    await page.evaluate(() => {
        window.clipboardWrites = 0;
        const write = navigator.clipboard.writeText.bind(navigator.clipboard);
        navigator.clipboard.writeText = (text) => {
            window.clipboardWrites++;
            return write(text);
        };
    });
    await page.getByRole('button', { name: 'In Zwischenablage kopieren' }).click();
    for (let i = 0; i < 100 && dialogs.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await page.evaluate(() => window.clipboardWrites), 1);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);

    await page.evaluate(() => { window.notReloaded = true; });
    await page.getByRole('button', { name: 'Neues Passwort generieren' }).click();
    await page.waitForFunction((old) => document.getElementById('password').innerText !== old, first);
    assert.match(await shown(), /^[A-Za-z0-9]{32}$/);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    await context.close();
});
