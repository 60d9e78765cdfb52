// The two pages in headless Chromium, against the built service on port 8080.
// Run: SERVICE=build/password-service node --test tests/browser

import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer, request as forward } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { launchChromium } from './chromium.mjs';

const service = process.env.SERVICE;
const screenshots = process.env.SCREENSHOT_DIR || 'screenshots';
const origin = 'http://localhost:8080';
// A name that resolves to loopback but is not "localhost": a page there is not a
// secure context, as on a server reached over plain http from another machine.
const insecureOrigin = 'http://passwords.test:8080';

let server;
let browser;
// The same browser with its back/forward cache on.
let cachingBrowser;

// What a test opened that would keep the run alive (a slow network's proxy), closed
// however the test ends.
const toClose = [];
// A failing test ends the run: those after it are skipped at once instead of each
// meeting the same broken state, and the service and the browser are closed.
let failed = false;
function test(name, body, options = {}) {
    nodeTest(name, options, async (t) => {
        if (failed) return t.skip('a test before it failed');
        try {
            await body(t);
        } catch (error) {
            failed = true;
            throw error;
        } finally {
            while (toClose.length) await toClose.pop()();
        }
    });
}

before(async () => {
    assert.ok(service, 'SERVICE must name the password-service binary');
    server = spawn(service, [], { stdio: ['ignore', 'ignore', 'inherit'] });
    for (let i = 0; i < 50; i++) {
        try {
            await fetch(origin + '/help');
            break;
        } catch {
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    }
    assert.equal(server.exitCode, null, 'the service did not start: is port 8080 taken?');
    browser = await launchChromium(['passwords.test']);
    cachingBrowser = await launchChromium(['passwords.test'], { backForwardCache: true });
    mkdirSync(screenshots, { recursive: true });
});

after(async () => {
    await browser?.close();
    await cachingBrowser?.close();
    server?.kill();
});

const passwordPattern = /^[A-Za-z0-9]{32}$/;

async function openPage({ url = origin + '/', permissions = [], init, clock = false, width = 1280, caching = false } = {}) {
    const context = await (caching ? cachingBrowser : browser).newContext({ viewport: { width, height: 800 } });
    if (permissions.length) await context.grantPermissions(permissions, { origin: url });
    const page = await context.newPage();
    if (init) await page.addInitScript(init);
    if (clock) await page.clock.install();
    const dialogs = [];
    page.on('dialog', async (dialog) => {
        dialogs.push(dialog.message());
        await dialog.accept();
    });
    const errors = [];
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
    });
    await page.goto(url);
    return { context, page, dialogs, errors, shown: () => page.locator('#password').innerText() };
}

async function clipboardText(context) {
    // Read back through a secure page of the same browser, which may read the clipboard.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const reader = await context.newPage();
    await reader.goto(origin + '/help');
    const text = await reader.evaluate(() => navigator.clipboard.readText());
    await reader.close();
    return text;
}

test('the page shows a fresh password on every load', async () => {
    const { context, page, shown } = await openPage();
    const first = await shown();
    assert.match(first, passwordPattern);
    await page.reload();
    const second = await shown();
    assert.match(second, passwordPattern);
    assert.notEqual(first, second);
    assert.equal(await page.title(), 'Passwort-Generator');
    await context.close();
});

test('"Neues Passwort generieren" replaces the password without reloading', async () => {
    const { context, page, shown } = await openPage();
    const before = await shown();
    await page.evaluate(() => { window.notReloaded = true; });
    const response = page.waitForResponse(origin + '/api/password');
    await page.getByRole('button', { name: 'Neues Passwort generieren' }).click();
    await response;
    await page.waitForFunction((old) => document.getElementById('password').innerText !== old, before);
    assert.match(await shown(), passwordPattern);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    await context.close();
});

test('copying puts exactly the shown password on the clipboard', async () => {
    const { context, page, dialogs, shown } = await openPage({
        permissions: ['clipboard-read', 'clipboard-write'],
    });
    await page.getByRole('button', { name: 'In Zwischenablage kopieren' }).click();
    await assertEventually(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await shown());
    await context.close();
});

test('without the clipboard interface, copying falls back to the selection', async () => {
    const { context, page, dialogs, shown } = await openPage({ url: insecureOrigin + '/' });
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
    await page.getByRole('button', { name: 'In Zwischenablage kopieren' }).click();
    await assertEventually(() => dialogs.length === 1);
    // Chromium copies a selection inside a click; the claim must then be true.
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await clipboardText(context), await shown());
    await context.close();
});

test('when every way of copying is refused, the page says so and selects the password', async () => {
    const refuse = () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
        document.execCommand = () => false;
    };
    const { context, page, dialogs, shown } = await openPage({ init: refuse });
    await page.getByRole('button', { name: 'In Zwischenablage kopieren' }).click();
    await assertEventually(() => dialogs.length === 1);
    assert.match(dialogs[0], /^Kopieren fehlgeschlagen/);
    assert.notEqual(dialogs[0], 'Passwort kopiert!');
    assert.equal(await page.evaluate(() => window.getSelection().toString()), await shown());
    await context.close();
});

test('a refused clipboard write still copies through the selection', async () => {
    const refuse = () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    };
    const { context, page, dialogs, shown } = await openPage({ init: refuse });
    await page.getByRole('button', { name: 'In Zwischenablage kopieren' }).click();
    await assertEventually(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await clipboardText(context), await shown());
    await context.close();
});

const refreshFailed = 'Es konnte kein neues Passwort abgerufen werden. Das angezeigte Passwort ist das bisherige.';
const clipboard = ['clipboard-read', 'clipboard-write'];
const newPassword = (page) => page.getByRole('button', { name: 'Neues Passwort generieren' });
const copy = (page) => page.getByRole('button', { name: 'In Zwischenablage kopieren' });
const plain = (body) => ({ status: 200, contentType: 'text/plain; charset=utf-8', body });

// However the endpoint fails, the shown password stays, the console says "Fehler:",
// and the user is told, in the same kind of message as the copy result.
for (const [name, response, waitOut] of [
    ['an error status (500)', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Fehler' })],
    ['an aborted connection', (route) => route.abort('connectionreset')],
    ['no response at all', () => {}, true],
    ['a 200 with a portal\'s HTML page', (route) => route.fulfill({
        status: 200, contentType: 'text/html', body: '<html><body>Bitte anmelden</body></html>' })],
    ['a 200 with 33 characters', (route) => route.fulfill(plain('A'.repeat(33)))],
    ['a 200 with word characters that are no password',
        (route) => route.fulfill(plain('anmeldung_erforderlich_bitte_neu'))],
]) {
    test(`a refresh that meets ${name} keeps the password and says so`, async () => {
        for (const width of [1280, 390]) {
            const { context, page, dialogs, errors, shown } = await openPage({ clock: true, width });
            const before = await shown();
            await page.route('**/api/password', response);
            await newPassword(page).click();
            if (waitOut) await page.clock.runFor(10_000);
            await assertEventually(() => dialogs.length === 1);
            assert.deepEqual(dialogs, [refreshFailed]);
            assert.ok(errors.some((e) => e.startsWith('Fehler:')), errors.join('; '));
            assert.equal(await shown(), before);
            if (name.startsWith('an error')) {
                // The message is the browser's own dialog, drawn outside the page: what
                // can be captured is the page as the user sees it once it is closed.
                await page.screenshot({ path: join(screenshots, `generator-refresh-failed-${width}.png`), fullPage: true });
            }
            await context.close();
        }
    });
}

// Holds the responses to /api/password until released, in the order given.
async function holdResponses(page, bodies) {
    const releases = [];
    let asked = 0;
    await page.route('**/api/password', async (route) => {
        const body = bodies[asked++];
        await new Promise((resolve) => releases.push(resolve));
        try {
            await route.fulfill(plain(body));
        } catch { /* the page gave this request up */ }
    });
    return { releases, asked: () => asked };
}

test('the newest press wins when responses arrive out of order', async () => {
    const { context, page, dialogs, shown } = await openPage();
    const held = await holdResponses(page, ['A'.repeat(32), 'B'.repeat(32)]);
    await newPassword(page).click();
    await assertEventually(() => held.asked() === 1);
    await newPassword(page).click();
    await assertEventually(() => held.asked() === 2);
    held.releases[1]();
    await page.waitForFunction(() => document.getElementById('password').innerText === 'B'.repeat(32));
    held.releases[0]();
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await shown(), 'B'.repeat(32));
    assert.deepEqual(dialogs, []);
    await context.close();
});

test('a copy during a refresh copies the password that arrives, which stays on screen', async () => {
    const { context, page, dialogs, shown } = await openPage({ permissions: clipboard });
    const held = await holdResponses(page, ['C'.repeat(32)]);
    await newPassword(page).click();
    await assertEventually(() => held.asked() === 1);
    await copy(page).click();
    held.releases[0]();
    await assertEventually(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await shown(), 'C'.repeat(32));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'C'.repeat(32));
    await context.close();
});

test('two presses, then a copy: the copy waits for the newest, not for the one given up', async () => {
    const { context, page, dialogs, shown } = await openPage({ permissions: clipboard });
    const held = await holdResponses(page, ['D'.repeat(32), 'E'.repeat(32)]);
    await newPassword(page).click();
    await assertEventually(() => held.asked() === 1);
    await newPassword(page).click();
    await assertEventually(() => held.asked() === 2);
    // The first press's request is given up now; its end must not end the wait.
    await new Promise((resolve) => setTimeout(resolve, 200));
    await copy(page).click();
    await new Promise((resolve) => setTimeout(resolve, 200));
    held.releases[1]();
    await assertEventually(() => dialogs.length === 1);
    assert.deepEqual(dialogs, ['Passwort kopiert!']);
    assert.equal(await shown(), 'E'.repeat(32));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'E'.repeat(32));
    held.releases[0]();
    await context.close();
});

test('a password selected by hand copies as exactly its 32 characters', async () => {
    const { context, page, shown } = await openPage({ permissions: clipboard });
    const password = await shown();
    const box = await page.locator('#password').boundingBox();
    for (const [how, select] of [
        ['double click', () => page.locator('#password').dblclick()],
        ['triple click', () => page.locator('#password').click({ clickCount: 3 })],
        ['drag', async () => {
            await page.mouse.move(box.x + 2, box.y + box.height / 2);
            await page.mouse.down();
            await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 10 });
            await page.mouse.up();
        }],
        ['the line with the break after it', () => page.evaluate(() => {
            const range = document.createRange();
            range.setStartBefore(document.getElementById('password'));
            range.setEndBefore(document.getElementById('copy'));
            getSelection().removeAllRanges();
            getSelection().addRange(range);
        })],
    ]) {
        await page.evaluate(() => navigator.clipboard.writeText(''));
        await select();
        await page.keyboard.press('Control+C');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), password, how);
    }
    // Anything else selected is copied as it is.
    await page.locator('h1').click({ clickCount: 3 });
    await page.keyboard.press('Control+C');
    assert.equal((await page.evaluate(() => navigator.clipboard.readText())).trim(), 'Generiertes Passwort');
    await context.close();
});

test('"?" leads to the help page and its link leads back', async () => {
    const { context, page } = await openPage();
    await page.getByRole('link', { name: 'Hilfe' }).click();
    await page.waitForURL(origin + '/help');
    assert.equal(await page.title(), 'Hilfe');
    assert.equal(await page.locator('code').innerText(), 'http://localhost:8080/api/password');
    await page.getByRole('link', { name: 'Zurück zur Passwort-Generierung' }).click();
    await page.waitForURL(origin + '/');
    assert.match(await page.locator('#password').innerText(), passwordPattern);
    await context.close();
});

test('on a narrow screen nothing is cut off out of reach', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 800 } });
    const page = await context.newPage();
    for (const [path, selector] of [['/', '.container'], ['/help', '.help-container']]) {
        await page.goto(origin + path);
        const left = await page.locator(selector).evaluate((e) => e.getBoundingClientRect().left);
        assert.ok(left >= 0, `${path}: the box starts ${-left}px left of the screen`);
    }
    await context.close();
});

test('screenshots of both pages, wide and narrow', async () => {
    for (const width of [1280, 390]) {
        const context = await browser.newContext({ viewport: { width, height: 800 } });
        const page = await context.newPage();
        for (const [name, path] of [['generator', '/'], ['help', '/help']]) {
            await page.goto(origin + path);
            await page.screenshot({ path: join(screenshots, `${name}-${width}.png`), fullPage: true });
        }
        await context.close();
    }
});

// A slow network on loopback: forwards to the service, holding each response to
// /api/password back for `delay` milliseconds and the help page for `helpDelay`, as a
// real slow link would (the browser sees an ordinary request in flight, which a route
// in the page would not give).
async function slowNetwork() {
    const slow = { delay: 3000, helpDelay: 0, failPasswords: false, requests: [] };
    const server = createServer((incoming, outgoing) => {
        slow.requests.push(incoming.url);
        if (slow.failPasswords && incoming.url.startsWith('/api/password')) {
            outgoing.writeHead(500, { 'Content-Type': 'text/plain' });
            outgoing.end('Fehler');
            return;
        }
        const upstream = forward({ host: '127.0.0.1', port: 8080, path: incoming.url, method: incoming.method,
            headers: incoming.headers }, (response) => {
            const wait = incoming.url.startsWith('/api/password') ? slow.delay : incoming.url === '/help' ? slow.helpDelay : 0;
            setTimeout(() => {
                outgoing.writeHead(response.statusCode, response.headers);
                response.pipe(outgoing);
            }, wait);
        });
        upstream.on('error', () => outgoing.destroy());
        incoming.pipe(upstream);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    slow.port = server.address().port;
    slow.origin = `http://localhost:${slow.port}`;
    let closed;
    slow.close = () => (closed ??= new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
    toClose.push(slow.close);
    return slow;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Leaving while a refresh is on its way: no message, and the navigation goes at once,
// well before the refresh could have come.
for (const [how, leave, lands] of [
    ['the help link', (page) => page.getByRole('link', { name: 'Hilfe' }).click(), '/help'],
    ['a reload', (page) => page.reload(), '/'],
    ['an address typed', (page, slow) => page.goto(slow.origin + '/help'), '/help'],
    ['Back', (page) => page.goBack(), '/help'],
]) {
    test(`leaving by ${how} during a slow refresh says nothing and is not held up`, async () => {
        const slow = await slowNetwork();
        const { context, page, dialogs, errors } = await openPage({ url: slow.origin + '/help' });
        await page.goto(slow.origin + '/');
        await newPassword(page).click();
        await sleep(200);
        const started = Date.now();
        await leave(page, slow);
        await page.waitForURL(slow.origin + lands, { timeout: 2500 });
        const took = Date.now() - started;
        await sleep(500);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(errors.filter((e) => e.startsWith('Fehler:')), []);
        assert.ok(took < 2500, `the navigation took ${took} ms`);
        await context.close();
        await slow.close();
    });
}

// Presses in several orders on a 3 s network. After a copy's confirmation the clipboard
// holds the password on screen at that moment; where the copy waits, that is the
// newest password, which stays.
for (const [order, presses, copiesNewest] of [
    ['New, Copy, New', ['new', 'copy', 'new'], true],
    ['New, New, Copy', ['new', 'new', 'copy'], true],
    ['Copy, New', ['copy', 'new'], false],
]) {
    test(`${order} on a slow network: the copy confirms what the screen shows`, async () => {
        const slow = await slowNetwork();
        const { context, page, dialogs, shown } = await openPage({ url: slow.origin + '/', permissions: clipboard });
        const first = await shown();
        const atConfirmation = [];
        page.on('dialog', () => { atConfirmation.push(page.locator('#password').innerText()); });
        for (const press of presses) {
            await (press === 'new' ? newPassword(page) : copy(page)).click();
            await sleep(300);
        }
        await assertEventually(() => dialogs.length === 1, 8000);
        await sleep(3500); // every refresh has come by now
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        const confirmed = await atConfirmation[0];
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        assert.equal(copied, confirmed);
        if (copiesNewest) {
            assert.notEqual(copied, first);
            assert.equal(await shown(), copied);
        } else {
            assert.equal(copied, first);
        }
        await context.close();
        await slow.close();
    });
}

// A copy cannot wait past the click's few seconds, after which the browser refuses to
// write the clipboard. Where only a selection can be copied (plain http from another
// machine; writing to the clipboard refused) it copies the shown password at once;
// elsewhere (localhost in a context that granted nothing, as a user's browser is) it
// waits four seconds at most. Either way the refresh is given up and the user is told,
// and the copied password stays on screen.
const refuseWriting = () => {
    const query = navigator.permissions.query.bind(navigator.permissions);
    navigator.permissions.query = (descriptor) => descriptor.name === 'clipboard-write'
        ? Promise.resolve({ state: 'denied' }) : query(descriptor);
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
};
for (const [where, url, delay, init] of [
    ['on a LAN origin over plain http', (slow) => `http://passwords.test:${slow.port}/`, 2000],
    ['with writing to the clipboard refused', (slow) => slow.origin + '/', 2000, refuseWriting],
    ['on localhost, nothing granted', (slow) => slow.origin + '/', 5500],
]) {
    test(`Copy, New, Copy during a ${delay / 1000} s refresh ${where}: the shown password is copied, the refresh given up and told`, async () => {
        const slow = await slowNetwork();
        slow.delay = delay;
        const { context, page, dialogs, shown } = await openPage({ url: url(slow), init });
        const before = await shown();
        await copy(page).click();
        await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
        await newPassword(page).click();
        const answerDue = Date.now() + delay;
        await sleep(300);
        await copy(page).click();
        await assertEventually(() => dialogs.length === 3, 5000, () => dialogs);
        assert.deepEqual(dialogs, ['Passwort kopiert!', refreshFailed, 'Passwort kopiert!']);
        assert.equal(await shown(), before);
        assert.equal(await clipboardText(context), before);
        // The refresh given up no longer keeps the page busy.
        assert.equal(await page.locator('#password').getAttribute('aria-busy'), null);
        await sleep(answerDue + 500 - Date.now());
        assert.equal(dialogs.length, 3, 'nothing told when the refresh given up comes');
        assert.equal(await shown(), before);
        await context.close();
        await slow.close();
    });
}

// A cache that ignores no-store may answer with any password this view has shown.
for (const [which, answer] of [
    ['the shown password', (first, second) => second],
    ['a password shown before in this view', (first) => first],
]) {
    test(`a cached answer equal to ${which} is no new password`, async () => {
        const { context, page, dialogs, shown } = await openPage();
        const first = await shown();
        await newPassword(page).click();
        await page.waitForFunction((old) => document.getElementById('password').innerText !== old, first);
        const second = await shown();
        await page.route('**/api/password', (route) => route.fulfill(plain(answer(first, second))));
        await newPassword(page).click();
        await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
        assert.deepEqual(dialogs, [refreshFailed]);
        assert.equal(await shown(), second);
        await context.close();
    });
}

// Stops the navigation under way, as the stop button or Esc does.
async function stopNavigation(page) {
    const session = await page.context().newCDPSession(page);
    await session.send('Page.stopLoading');
    await session.detach();
}

// Navigations that can be stopped while the help page is slow to come: one the page
// starts by its link, one the browser starts (an address typed).
const navigations = [
    ['the help link', (page) => { page.getByRole('link', { name: 'Hilfe' }).click().catch(() => {}); }],
    ['an address typed', (page, slow) => { page.goto(slow.origin + '/help').catch(() => {}); }],
];

for (const [how, navigate] of navigations) {
    test(`after ${how} is stopped, every control works`, async () => {
        const slow = await slowNetwork();
        slow.delay = 0;
        slow.helpDelay = 10_000;
        const { context, page, dialogs, shown } = await openPage({ url: slow.origin + '/' });
        navigate(page, slow);
        await sleep(300);
        await stopNavigation(page);
        await sleep(300);
        assert.equal(page.url(), slow.origin + '/');
        await copy(page).click();
        await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        assert.equal(await clipboardText(context), await shown());
        const before = await shown();
        await newPassword(page).click();
        await page.waitForFunction((old) => document.getElementById('password').innerText !== old, before);
        slow.helpDelay = 0;
        await page.getByRole('link', { name: 'Hilfe' }).click();
        await page.waitForURL(slow.origin + '/help');
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        await context.close();
        await slow.close();
    });

    // The refresh fails (500 after a second) while the help page is on its way: told
    // once the navigation is stopped, never once it has happened.
    for (const stopped of [true, false]) {
        test(`a failure while ${how} is under way is ${stopped ? 'told once it is stopped' : 'not told once it has happened'}`, async () => {
            const slow = await slowNetwork();
            slow.helpDelay = stopped ? 10_000 : 2000;
            const { context, page, dialogs, errors, shown } = await openPage({ url: slow.origin + '/' });
            const before = await shown();
            await page.route('**/api/password', async (route) => {
                await sleep(1000);
                await route.fulfill({ status: 500, contentType: 'text/plain', body: 'Fehler' }).catch(() => {});
            });
            await newPassword(page).click();
            navigate(page, slow);
            await sleep(200);
            if (stopped) {
                await stopNavigation(page);
                await assertEventually(() => dialogs.length === 1, 6000, () => dialogs);
                assert.deepEqual(dialogs, [refreshFailed]);
                assert.equal(page.url(), slow.origin + '/');
                assert.equal(await shown(), before);
            } else {
                await page.waitForURL(slow.origin + '/help', { timeout: 5000 });
                await sleep(1000);
                assert.deepEqual(dialogs, []);
                assert.deepEqual(errors.filter((e) => e.startsWith('Fehler:')), []);
            }
            await context.close();
            await slow.close();
        });
    }
}

// A refresh ends with a new password (of `letter`s) or with a failure; what the user
// is told for each when a copy waits for it.
const refreshEnds = (letter) => [
    [plain(letter.repeat(32)), ['Passwort kopiert!']],
    [{ status: 500, contentType: 'text/plain', body: 'Fehler' }, [refreshFailed, 'Passwort kopiert!']],
];

// Holds each request to /api/password until `release()`, then gives it `answer`.
async function holdEachRefresh(page, answer) {
    const held = { release: null };
    await page.unrouteAll();
    await page.route('**/api/password', async (route) => {
        await new Promise((resolve) => { held.release = resolve; });
        await route.fulfill(answer).catch(() => {});
    });
    return held;
}

// The live region is busy, and the button shows a progress cursor, while a refresh is
// on its way, and the copy button while a copy waits for it; both go when it ends,
// with a password or a failure. A refresh that comes within the click's few seconds
// is waited for also where the context granted nothing, and copied.
test('while a refresh is on its way the page shows it is busy, and only then', async () => {
    const { context, page, dialogs, shown } = await openPage();
    const marks = () => page.evaluate(() => [
        document.getElementById('password').getAttribute('aria-busy'),
        getComputedStyle(document.getElementById('new')).cursor,
        getComputedStyle(document.getElementById('copy')).cursor,
    ]);
    const idle = [null, 'pointer', 'pointer'];
    assert.deepEqual(await marks(), idle);
    for (const [answer, told] of refreshEnds('F')) {
        const held = await holdEachRefresh(page, answer);
        dialogs.length = 0;
        await newPassword(page).click();
        await assertEventually(() => held.release);
        assert.deepEqual(await marks(), ['true', 'progress', 'pointer']);
        await copy(page).click();
        await sleep(500);
        assert.deepEqual(await marks(), ['true', 'progress', 'progress']);
        held.release();
        await assertEventually(() => dialogs.length === told.length, 5000, () => dialogs);
        assert.deepEqual(dialogs, told);
        assert.deepEqual(await marks(), idle);
        assert.equal(await clipboardText(context), await shown());
    }
    assert.equal(await shown(), 'F'.repeat(32));
    await context.close();
});

test('a visit asks for the page alone: no icon request, no second password', async () => {
    const slow = await slowNetwork();
    const { context, page } = await openPage({ url: slow.origin + '/' });
    await page.goto(slow.origin + '/help');
    await sleep(500);
    assert.deepEqual(slow.requests, ['/', '/help']);
    await context.close();
    await slow.close();
});

test('perceivable without sight: a named live region, a named help link, one main', async () => {
    const { context, page } = await openPage();
    const tree = await page.locator('body').ariaSnapshot();
    assert.match(tree, /- main:/);
    assert.match(tree, /- link "Hilfe"/);
    assert.match(tree, /- status "Passwort"/);
    assert.equal(await page.locator('#password').getAttribute('role'), 'status'); // polite, atomic
    await page.goto(origin + '/help');
    assert.match(await page.locator('body').ariaSnapshot(), /- main:/);
    await context.close();
});

// The buttons and the help page's command blocks lose their backgrounds in forced
// colours; a border sets them off instead.
test('in forced colours the buttons and the command blocks have a border, and only there', async () => {
    const { context, page } = await openPage();
    for (const [path, selector] of [['/', 'button'], ['/help', 'pre']]) {
        await page.goto(origin + path);
        const border = () => page.locator(selector).first().evaluate((e) => getComputedStyle(e).borderTopStyle);
        await page.emulateMedia({ forcedColors: 'none' });
        assert.equal(await border(), 'none', path);
        await page.emulateMedia({ forcedColors: 'active' });
        assert.equal(await border(), 'solid', path);
    }
    await context.close();
});

test('another site cannot frame either page, and neither page breaks its own policy', async () => {
    const framing = createServer((incoming, outgoing) => {
        outgoing.writeHead(200, { 'Content-Type': 'text/html' });
        outgoing.end(`<iframe id="f" src="${origin}${incoming.url}" style="opacity: 0"></iframe>`);
    });
    await new Promise((resolve) => framing.listen(0, '127.0.0.1', resolve));
    const other = `http://127.0.0.1:${framing.address().port}`;
    const context = await browser.newContext();
    const page = await context.newPage();
    const messages = [];
    page.on('console', (message) => messages.push(message.text()));
    for (const path of ['/', '/help']) {
        await page.goto(other + path);
        await sleep(500);
        const frame = page.frames().find((f) => f !== page.mainFrame());
        const content = frame ? await frame.content().catch(() => '') : '';
        assert.ok(!content.includes('Passwort'), `${path} shows inside another site's frame`);
    }
    assert.ok(messages.some((m) => m.includes("frame-ancestors 'none'")), messages.join('\n'));
    await context.close();
    await new Promise((resolve) => framing.close(resolve));

    // The pages themselves, used: no violation of their policy.
    const { context: own, page: ownPage, dialogs } = await openPage({
        permissions: clipboard,
        init: () => {
            window.violations = [];
            document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
        },
    });
    await newPassword(ownPage).click();
    await copy(ownPage).click();
    await assertEventually(() => dialogs.length === 1);
    assert.deepEqual(await ownPage.evaluate(() => window.violations), []);
    await ownPage.goto(origin + '/help');
    assert.deepEqual(await ownPage.evaluate(() => window.violations), []);
    await own.close();
});

test('a triple click selects exactly the 32 characters of the password', async () => {
    const { context, page, shown } = await openPage();
    await page.locator('#password').click({ clickCount: 3 });
    assert.equal(await page.evaluate(() => window.getSelection().toString()), await shown());
    await context.close();
});

// axe-core's checks on both pages, wide and narrow. Left: the contrast of the design's
// fixed colours (white on #007BFF, #999 on white), which the page keeps as they are.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
test('axe finds nothing on either page but the fixed colours\' contrast', async () => {
    for (const width of [1280, 390]) {
        const { context, page } = await openPage({ width });
        for (const path of ['/', '/help']) {
            await page.goto(origin + path);
            await page.evaluate(axeSource); // through the debugger, which no page policy binds
            const { violations } = await page.evaluate(() => window.axe.run());
            const found = violations.map((v) => v.id).filter((id) => id !== 'color-contrast');
            assert.deepEqual(found, [], `${path} at ${width} px`);
        }
        await context.close();
    }
});

// Back and Forward with the browser's back/forward cache on, as users have it. The page
// comes back from the cache (`persisted`, or the case proves nothing) holding no
// password: it was taken out when the page was hidden, and a new one is fetched at
// once. Each page records what it held at every `pageshow`, before its own script
// sees the event. The cases run side by side, each in its own context, so that the
// minute's wait is paid once.
const recordShows = () => {
    window.shows = [];
    addEventListener('pageshow', (event) => {
        window.shows.push({ persisted: event.persisted, held: document.getElementById('password')?.innerText });
    });
};
const fromCacheEmpty = { persisted: true, held: '' };

// The `pageshow` that a history step leads to, the count-th in that page.
async function step(page, count, go = () => page.goBack({ waitUntil: 'commit' })) {
    await go();
    await page.waitForFunction((n) => window.shows?.length === n, count);
    return page.evaluate(() => window.shows.at(-1));
}

const leaveBy = {
    'the help link': async (page, at) => {
        await page.getByRole('link', { name: 'Hilfe' }).click();
        await page.waitForURL(at + '/help');
    },
    'an address typed': (page) => page.goto(insecureOrigin + '/help'),
};

// Waits for a password on screen that is none of `seen`, and adds it to them.
async function newShown(page, seen) {
    await page.waitForFunction((old) => {
        const text = document.getElementById('password')?.innerText ?? '';
        return /^[A-Za-z0-9]{32}$/.test(text) && !old.includes(text);
    }, seen);
    seen.push(await page.locator('#password').innerText());
}

// The browser has one clipboard for all its contexts: cases side by side take turns.
let clipboardTurns = Promise.resolve();
function withClipboard(body) {
    const turn = clipboardTurns.then(body);
    clipboardTurns = turn.catch(() => {});
    return turn;
}

async function copiesShown(page, dialogs, shown) {
    await withClipboard(async () => {
        dialogs.length = 0;
        await copy(page).click();
        await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);
    });
}

const restores = Object.keys(leaveBy).flatMap((how) => [3000, 60_000].map((wait) => [
    `left by ${how}, Back after ${wait === 3000 ? '3 s' : 'a minute'}`, async () => {
        const { context, page, dialogs, shown } = await openPage({ caching: true, permissions: clipboard, init: recordShows });
        const seen = [await shown()];
        await leaveBy[how](page, origin);
        await sleep(wait);
        assert.deepEqual(await step(page, 2), fromCacheEmpty);
        await newShown(page, seen);
        assert.deepEqual(dialogs, []);
        await copiesShown(page, dialogs, seen.at(-1));
        await context.close();
    }]));

restores.push(['Back, Forward to the help page, Back again', async () => {
    const { context, page, dialogs, shown } = await openPage({ caching: true, permissions: clipboard, init: recordShows });
    const seen = [await shown()];
    await leaveBy['the help link'](page, origin);
    assert.deepEqual(await step(page, 2), fromCacheEmpty);
    await newShown(page, seen);
    const help = await step(page, 2, () => page.goForward({ waitUntil: 'commit' }));
    assert.equal(help.persisted, true, 'the help page, from the cache as well');
    // The page's fetch has made it one the browser no longer keeps (as a rule): it
    // may come from the cache again, empty, or be loaded afresh.
    await page.goBack({ waitUntil: 'commit' });
    await newShown(page, seen);
    const last = await page.evaluate(() => window.shows.at(-1));
    assert.ok(!last.persisted || last.held === '', JSON.stringify(last));
    assert.equal(seen.length, 3);
    await copiesShown(page, dialogs, seen.at(-1));
    await context.close();
}]);

// On a slow link the page shows that it waits, and a copy pressed at once waits for
// the new password and copies that one.
restores.push(['Back on a slow link, Copy at once', async () => {
    const slow = await slowNetwork();
    slow.delay = 0;
    const { context, page, dialogs, shown } = await openPage({
        url: slow.origin + '/', caching: true, permissions: clipboard, init: recordShows });
    const seen = [await shown()];
    const height = () => page.locator('#password').evaluate((e) => e.getBoundingClientRect().height);
    const full = await height();
    await leaveBy['the help link'](page, slow.origin);
    slow.delay = 2500;
    assert.deepEqual(await step(page, 2), fromCacheEmpty);
    await withClipboard(async () => {
        dialogs.length = 0;
        await copy(page).click();
        await page.mouse.move(0, 0);
        await sleep(1000);
        assert.equal(await shown(), '');
        assert.equal(await height(), full, 'the empty box keeps its height');
        assert.equal(await page.locator('#password').getAttribute('aria-busy'), 'true');
        assert.deepEqual(await waitingSigns(page), ['password', 'new', 'copy']);
        await page.screenshot({ path: join(screenshots, 'generator-restored-waiting-1280.png'), fullPage: true, animations: 'disabled' });
        await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        await newShown(page, seen);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), seen.at(-1));
    });
    assert.deepEqual(await waitingSigns(page), []);
    await context.close();
    await slow.close();
}]);

// The new password cannot be had: the failure text as after any refresh, and still
// no old password; Copy copies nothing and says why; New works as ever.
restores.push(['Back, and the new password fails', async () => {
    const slow = await slowNetwork();
    slow.delay = 0;
    const { context, page, dialogs, errors, shown } = await openPage({
        url: slow.origin + '/', caching: true, permissions: clipboard, init: recordShows });
    const seen = [await shown()];
    await leaveBy['the help link'](page, slow.origin);
    slow.failPasswords = true;
    assert.deepEqual(await step(page, 2), fromCacheEmpty);
    await assertEventually(() => dialogs.length === 1, 5000, () => dialogs);
    assert.deepEqual(dialogs, [refreshFailed]);
    assert.ok(errors.some((e) => e.startsWith('Fehler:')), errors.join('; '));
    assert.equal(await shown(), '');
    await withClipboard(async () => {
        await page.evaluate(() => navigator.clipboard.writeText('vorher'));
        await copy(page).click();
        await assertEventually(() => dialogs.length === 2, 5000, () => dialogs);
        assert.deepEqual(dialogs, [refreshFailed, refreshFailed]);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'vorher');
    });
    slow.failPasswords = false;
    await newPassword(page).click();
    await newShown(page, seen);
    await copiesShown(page, dialogs, seen.at(-1));
    await context.close();
    await slow.close();
}]);

test('a page shown again from the back/forward cache shows a new password, never the one before', async (t) => {
    const results = await Promise.allSettled(restores.map(([name, body]) => t.test(name, body)));
    assert.ok(results.every((r) => r.status === 'fulfilled'));
}, { concurrency: true });

// Which of the password and the buttons show a wait to the eye: the bar along the
// foot of the password's box, a button dimmed.
const waitingSigns = (page) => page.evaluate(() => ['password', 'new', 'copy'].filter((id) => {
    const element = document.getElementById(id);
    return id === 'password'
        ? getComputedStyle(element, '::after').content !== 'none'
        : getComputedStyle(element).opacity !== '1';
}));

// A wait longer than a moment is seen without a pointer, by the password and the button
// that waits, and goes when the password or the failure text comes; screen readers
// keep `aria-busy`. On the page's own clock, paused: at 250 ms nothing yet, at 350 ms
// the sign. Screenshots of the signs; the idle page looks otherwise.
test('a refresh, and a copy waiting for it, show after a moment that the page waits', async () => {
    for (const width of [1280, 390]) {
        const atMessage = () => {
            const alertNow = window.alert;
            window.signsAtMessage = [];
            window.alert = (message) => {
                window.signsAtMessage.push(document.querySelectorAll('.slow').length);
                alertNow.call(window, message);
            };
        };
        const { context, page, dialogs, shown } = await openPage({ width, clock: true, permissions: clipboard, init: atMessage });
        const pause = async () => page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
        await pause();
        const look = () => page.screenshot({ fullPage: true, animations: 'disabled' });
        const idle = await look();
        for (const [answer, told] of refreshEnds('G')) {
            const held = await holdEachRefresh(page, answer);
            dialogs.length = 0;
            await newPassword(page).click();
            await page.mouse.move(0, 0);
            await assertEventually(() => held.release);
            await page.clock.runFor(250);
            assert.deepEqual(await waitingSigns(page), []);
            await page.clock.runFor(100);
            assert.deepEqual(await waitingSigns(page), ['password', 'new']);
            assert.equal(await page.locator('#password').getAttribute('aria-busy'), 'true');
            const refreshing = await look();
            assert.ok(!refreshing.equals(idle), 'the wait is seen');
            await copy(page).click();
            await page.mouse.move(0, 0);
            await page.clock.runFor(350);
            assert.deepEqual(await waitingSigns(page), ['password', 'new', 'copy']);
            const copyWaiting = await look();
            assert.ok(!copyWaiting.equals(refreshing), 'the copy\'s wait is seen');
            if (told.length === 1) {
                writeFileSync(join(screenshots, `generator-waiting-${width}.png`), refreshing);
                writeFileSync(join(screenshots, `generator-copy-waiting-${width}.png`), copyWaiting);
            }
            await page.clock.resume();
            held.release();
            await assertEventually(() => dialogs.length === told.length, 5000, () => dialogs);
            assert.deepEqual(dialogs, told);
            assert.deepEqual(await page.evaluate(() => window.signsAtMessage.splice(0)), told.map(() => 0));
            assert.deepEqual(await waitingSigns(page), []);
            assert.equal(await page.locator('#password').getAttribute('aria-busy'), null);
            await pause();
        }
        assert.equal(await shown(), 'G'.repeat(32));
        await context.close();
    }
});

// One press per press: the repeats of a key held down, the further clicks of a double
// or triple click (which come before the message). A press once the message is
// closed is a new one.
const holdKey = (key) => async (button) => {
    await button.focus();
    for (let i = 0; i < 15; i++) {
        await button.page().keyboard.down(key); // a repeat from the second on
        await sleep(30);
    }
    await button.page().keyboard.up(key);
};
for (const [how, press, onNew] of [
    ['Enter held down', holdKey('Enter'), true],
    ['Space held down', holdKey(' '), true],
    ['a double click', (button) => button.dblclick()],
    ['a triple click', (button) => button.click({ clickCount: 3 })],
]) {
    test(`${how} is one press${onNew ? ' on either button' : ' on Copy'}`, async () => {
        const { context, page, dialogs, shown } = await openPage({ permissions: clipboard });
        let asked = 0;
        page.on('request', (request) => { if (request.url().endsWith('/api/password')) asked++; });
        await press(copy(page));
        await sleep(1000);
        assert.deepEqual(dialogs, ['Passwort kopiert!']);
        await copy(page).click();
        await assertEventually(() => dialogs.length === 2, 5000, () => dialogs);
        if (onNew) {
            const before = await shown();
            await press(newPassword(page));
            await page.waitForFunction((old) => document.getElementById('password').innerText !== old, before);
            await sleep(500);
            assert.equal(asked, 1);
        }
        await context.close();
    });
}

// A translating browser leaves the password, the endpoint's address and the command
// lines as they are, and only those.
test('the password and the command lines are marked as not to be translated', async () => {
    const { context, page } = await openPage();
    const marks = () => page.evaluate(() => [...document.querySelectorAll('h1, p, #password, code, pre, button')]
        .map((e) => [e.tagName + (e.id ? '#' + e.id : ''), e.translate]));
    assert.deepEqual(await marks(), [['H1', true], ['DIV#password', false], ['BUTTON#copy', true], ['BUTTON#new', true]]);
    await page.goto(origin + '/help');
    const help = await marks();
    assert.deepEqual(help.filter(([, translated]) => !translated).map(([tag]) => tag), ['CODE', 'PRE', 'PRE', 'PRE']);
    assert.ok(help.some(([tag, translated]) => tag === 'P' && translated));
    await context.close();
});

// `shows` tells what there was instead, when the condition is not met in time.
async function assertEventually(condition, timeout = 5000, shows = () => '') {
    const end = Date.now() + timeout;
    while (!condition()) {
        if (Date.now() > end) assert.fail(`condition not met in time ${JSON.stringify(shows())}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}
