/*
 * Serves the generator page by cutting one constant HTML template in two at its placeholder and
 * joining the halves around a fresh password for each request. The cut, the checks that it is
 * possible and the content security policy are worked out at compile time, so a template that
 * breaks the rules does not build. At run time the handler generates the password, assembles the
 * body in one buffer, wipes its own copy and then fills in the response fields. Later passwords do
 * not come through here: the script in the page fetches them from "/api/password" and swaps them
 * into the same element.
 */
#include "pages/generator_page.hpp"

#include "pages/page_policy.hpp"
#include "password/password.hpp"

#include <string.h>

namespace {

// The script finds its elements by the ids password, copy and new, so these must change together.
// Every refresh takes its number from newestPress, and a reply is shown only while that number is
// still the newest. A copy pressed during a refresh waits for what is left of 4000 ms: if 50 ms
// went on the permission query, 3950 remain. It reads refreshing again on each round, so a newer
// press is waited for instead. When the time is up, withdrawRefresh raises newestPress, and a
// reply that still arrives cannot replace the password just copied.
constexpr std::string_view page = R"html(<!DOCTYPE html>
<html lang="de">
<head>
	<meta charset="utf-8">
	<title>Passwort-Generator</title>
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" href="data:,">
	<style>
		body {
			font-family: 'Helvetica Neue', Arial, sans-serif;
			display: flex;
			justify-content: safe center;
			align-items: safe center;
			height: 100vh;
			margin: 0;
			background-color: #f5f5f5;
			color: #333;
		}
		.container {
			text-align: center;
			background-color: white;
			padding: 2rem;
			border-radius: 8px;
			box-shadow: 0 2px 10px rgba(0, 0, 0, 0.1);
			width: 90%;
			min-width: 600px;
			position: relative;
		}
		h1 {
			font-size: 1.5rem;
			margin-bottom: 1.5rem;
			color: #444;
		}
		#password {
			font-family: 'Courier New', Courier, monospace;
			font-size: 1.2rem;
			letter-spacing: 1px;
			margin: 1rem auto;
			padding: 0.8rem;
			background-color: #f0f0f0;
			border-radius: 4px;
			border: 1px solid #ddd;
			width: 90%;
			word-break: break-all;
			position: relative;
			overflow: hidden;
			/* Empty while a page shown again from the cache waits for its new password. */
			min-height: 1lh;
		}
		button {
			background-color: #007BFF;
			color: white;
			border: none;
			padding: 0.6rem 1.2rem;
			font-size: 1rem;
			border-radius: 4px;
			cursor: pointer;
			transition: background-color 0.2s;
			margin: 0.3rem;
		}
		button:hover {
			background-color: #0056b3;
		}
		button.waiting {
			cursor: progress;
		}
		/* A wait longer than a moment is shown to everyone, not only by the pointer:
		   the password dimmed, a bar running along the foot of its box (also when the
		   box is empty, on a page shown again from the browser's cache), and the
		   button that waits dimmed. */
		#password.slow {
			color: #999;
		}
		#password.slow::after {
			content: '';
			position: absolute;
			left: 0;
			bottom: 0;
			width: 30%;
			height: 3px;
			background-color: #007BFF;
			animation: waiting 1.2s ease-in-out infinite alternate;
		}
		@keyframes waiting {
			from { left: 0; }
			to { left: 70%; }
		}
		@media (prefers-reduced-motion: reduce) {
			#password.slow::after {
				animation: none;
				width: 100%;
			}
		}
		button.slow {
			opacity: 0.6;
		}
		.help-link {
			position: absolute;
			top: 1rem;
			right: 1rem;
			font-size: 1.2rem;
			color: #999;
			text-decoration: none;
		}
		.help-link:hover {
			color: #444;
		}
		.buttons {
			display: flex;
			justify-content: center;
			gap: 0.5rem;
		}
		@media (forced-colors: active) {
			button {
				border: 1px solid ButtonBorder;
			}
			#password.slow::after {
				background-color: Highlight;
			}
		}
	</style>
	<script>
		// The asynchronous clipboard exists only in a secure context (https or localhost);
		// on plain http from another machine, copying a selection is what is left.
		function copyBySelection(element) {
			const selection = window.getSelection();
			const range = document.createRange();
			range.selectNodeContents(element);
			selection.removeAllRanges();
			selection.addRange(range);
			try {
				return document.execCommand('copy');
			} catch (error) {
				return false;
			}
		}

		// Copying a selection needs the click to be recent (a few seconds), so it cannot
		// wait for a slow refresh. It is the only way where there is no asynchronous
		// clipboard or where writing to it is refused.
		async function onlyBySelection() {
			if (!navigator.clipboard || !navigator.clipboard.writeText) return true;
			try {
				const permission = await navigator.permissions.query({ name: 'clipboard-write' });
				return permission.state === 'denied';
			} catch (error) {
				return false;
			}
		}

		const copied = 'Passwort kopiert!';
		const copyFailed = 'Kopieren fehlgeschlagen. Das Passwort ist markiert und kann von Hand kopiert werden.';
		const refreshFailed = 'Es konnte kein neues Passwort abgerufen werden. Das angezeigte Passwort ist das bisherige.';

		// A click lets the page write to the clipboard for about five seconds; a copy
		// waits for a refresh four of them at most, which leaves the write its time.
		const copyWait = 4000;

		// A copy lasts from its press until its message has been closed: a click
		// meanwhile (the second of a double click, which comes before the message) is
		// part of that press, not another copy with another message.
		let copying = false;

		// Counts the times the page was hidden: a copy pressed before cannot finish in a
		// page shown again from the browser's cache.
		let views = 0;

		// What is copied is what the screen shows once the copy is confirmed. A copy
		// pressed while a new password is on its way copies that one: it waits for
		// whichever refresh is the newest, as long as the click allows writing to the
		// clipboard. Where the newest has not come by then, or only a selection can be
		// copied, the shown password is copied at once and the refresh is given up, so
		// that the screen keeps the password the clipboard holds; the user is told of
		// both once the copy is done, as a message held open would spend the click's
		// seconds.
		async function copyToClipboard() {
			copying = true;
			const clickedAt = performance.now();
			const view = views;
			const element = document.getElementById('password');
			const bySelection = await onlyBySelection();
			if (view !== views) return;
			const waited = refreshing !== null;
			if (!bySelection) {
				showCopyWaiting(true);
				let left;
				while (refreshing && (left = copyWait - (performance.now() - clickedAt)) > 0) {
					await Promise.race([refreshing, new Promise((resolve) => setTimeout(resolve, left))]);
				}
				if (view !== views) return;
				showCopyWaiting(false);
			}
			const gaveUp = refreshing !== null;
			if (gaveUp) withdrawRefresh();
			const givenUp = gaveUp ? new Error('Abruf abgebrochen, um das angezeigte Passwort zu kopieren') : null;
			// No password shown (a page shown again from the cache whose new one has not
			// come): nothing is copied, and the user learns why once, from the refresh
			// that failed while the copy waited, or here.
			if (!element.innerText) {
				if (gaveUp || !waited) {
					tell(refreshFailed, givenUp, true);
				} else {
					copying = false;
				}
				return;
			}
			const done = bySelection
				? copyBySelection(element)
				: await navigator.clipboard.writeText(element.innerText).then(() => true, () => copyBySelection(element));
			if (view !== views) return;
			if (gaveUp) tell(refreshFailed, givenUp);
			tell(done ? copied : copyFailed, null, true);
		}

		// A wait that lasts longer than a moment is shown to everyone, not only by the
		// pointer, which keyboard and touch users do not see; on a slow link they would
		// press again and again, and each press gives up the request in flight. The
		// elements are marked `waiting` at once (the pointer), `slow` after the moment.
		const slowAfter = 300;
		const slowTimers = new Map();
		function markWaiting(ids, waiting) {
			const elements = ids.map((id) => document.getElementById(id));
			if (waiting && elements[0].classList.contains('waiting')) return;
			clearTimeout(slowTimers.get(ids[0]));
			for (const element of elements) {
				element.classList.toggle('waiting', waiting);
				element.classList.remove('slow');
			}
			if (waiting) {
				slowTimers.set(ids[0], setTimeout(() => {
					for (const element of elements) element.classList.add('slow');
				}, slowAfter));
			}
		}

		function showCopyWaiting(waiting) {
			markWaiting(['copy'], waiting);
		}

		// Only the response to the newest press is shown; one that has not come after ten
		// seconds is given up. Anything but a password (a proxy's or a portal's page, an
		// error), and any password this view has shown (a cache that ignores no-store),
		// leaves the shown one as it is, and the user is told.
		const refreshTimeout = 10000;
		const passwordPattern = /^[A-Za-z0-9]{32}$/;
		let newestPress = 0;
		let cancelPrevious = null;
		let refreshing = null;

		// The passwords this view has shown, each as its 64-bit FNV-1a digest: enough to
		// know one that comes again, without keeping the passwords themselves.
		const shownBefore = new Set();
		function digest(text) {
			let hash = 0xcbf29ce484222325n;
			for (let i = 0; i < text.length; ++i) {
				hash = ((hash ^ BigInt(text.charCodeAt(i))) * 0x100000001b3n) & 0xffffffffffffffffn;
			}
			return hash;
		}

		function show(text) {
			document.getElementById('password').innerText = text;
			shownBefore.add(digest(text));
		}

		// While a refresh is on its way, the password's live region is busy (a screen
		// reader speaks the new password once it is not), the button shows progress, and
		// after a moment the password and the button show that the page waits.
		function showBusy(busy) {
			const element = document.getElementById('password');
			if (busy) {
				element.setAttribute('aria-busy', 'true');
			} else {
				element.removeAttribute('aria-busy');
			}
			markWaiting(['new', 'password'], busy);
		}

		function cancelRefresh() {
			++newestPress;
			if (cancelPrevious) cancelPrevious();
			cancelPrevious = null;
			refreshing = null;
		}

		function withdrawRefresh() {
			cancelRefresh();
			showBusy(false);
		}

		// A press during a refresh replaces it; the page stays busy, without a break.
		function generateNewPassword() {
			cancelRefresh();
			const press = newestPress;
			const controller = new AbortController();
			cancelPrevious = () => controller.abort();
			const timer = setTimeout(() => controller.abort(new Error('keine Antwort nach ' + refreshTimeout / 1000 + ' s')), refreshTimeout);
			showBusy(true);
			refreshing = (async () => {
				let failure = null;
				try {
					const response = await fetch('/api/password', { cache: 'no-store', signal: controller.signal });
					if (response.status !== 200) {
						throw new Error('Status ' + response.status);
					}
					const text = await response.text();
					if (!passwordPattern.test(text)) {
						throw new Error('Antwort ist kein Passwort');
					}
					if (shownBefore.has(digest(text))) {
						throw new Error('Antwort ist ein schon angezeigtes Passwort, aus einem Zwischenspeicher');
					}
					if (press === newestPress) show(text);
				} catch (error) {
					failure = error;
				}
				clearTimeout(timer);
				// A newer press speaks for itself; a copy tells of the refresh it gave up.
				if (press !== newestPress) return;
				cancelPrevious = null;
				refreshing = null;
				showBusy(false);
				if (failure) tell(refreshFailed, failure);
			})();
			return refreshing;
		}

		// Leaving (a link, a reload, an address typed, Back) cuts a refresh short and says
		// nothing, but a navigation may also be stopped (the stop button, Esc) and leave
		// the page as it was. So from `beforeunload` on, messages are held until it is
		// clear which: a navigation that happens hides the page (`pagehide`) and they go
		// unsaid; one that is stopped leaves them to be told. Where the browser reports a
		// stopped navigation (`navigateerror`, for one the page started by its link), they
		// are told then; a navigation the browser started itself (an address typed, a
		// reload, Back) is reported by none, so the page counts as staying when it is
		// still there three seconds on (a navigation that happens hides the page well
		// before, as a rule), or when one of its buttons is pressed.
		const leaveWait = 3000;
		let leaving = false;
		let hidden = false;
		let leaveTimer = null;
		let held = [];

		// A message, and the failure behind it for the console, is told in a task of its
		// own: a copy that waits for the refresh which failed writes to the clipboard
		// first, before the message is held open. The message that ends a copy ends it
		// once it is closed.
		function tell(message, failure = null, endsCopy = false) {
			if (hidden) return;
			held.push([message, failure, endsCopy]);
			setTimeout(tellHeld);
		}

		function tellHeld() {
			if (leaving || hidden) return;
			const messages = held;
			held = [];
			for (const [message, failure, endsCopy] of messages) {
				if (failure) console.error('Fehler:', failure);
				alert(message);
				if (endsCopy) copying = false;
			}
		}

		function stayed() {
			leaving = false;
			clearTimeout(leaveTimer);
		}

		window.addEventListener('beforeunload', () => {
			leaving = true;
			clearTimeout(leaveTimer);
			leaveTimer = setTimeout(() => {
				stayed();
				tellHeld();
			}, leaveWait);
		});
		if (window.navigation) {
			window.navigation.addEventListener('navigateerror', () => {
				stayed();
				tellHeld();
			});
		}
		// The password leaves with the page. The browser may keep the page in its
		// back/forward cache and show it again on Back or Forward, looking fresh, to be
		// copied again or read by the next person at a shared computer; `no-store` no
		// longer keeps every such page out. So the cached page holds no password, nor a
		// refresh or a copy under way, and one shown again fetches a new one at once.
		window.addEventListener('pagehide', () => {
			clearTimeout(leaveTimer);
			hidden = true;
			held = [];
			++views;
			copying = false;
			showCopyWaiting(false);
			withdrawRefresh();
			document.getElementById('password').textContent = '';
		});
		window.addEventListener('pageshow', (event) => {
			hidden = false;
			leaving = false;
			if (event.persisted) generateNewPassword();
		});

		// A password selected by hand (a triple click takes the line break after it) is
		// copied as exactly its 32 characters; a triple click on it selects just those,
		// also for the middle-click paste and a drag.
		document.addEventListener('copy', (event) => {
			const element = document.getElementById('password');
			const selected = window.getSelection().toString();
			if (element.innerText && selected !== element.innerText && selected.trim() === element.innerText) {
				event.clipboardData.setData('text/plain', element.innerText);
				event.preventDefault();
			}
		});

		// The buttons' handlers are attached here, not inline, so that the page's policy
		// can forbid every script that is not this one. A press shows that the page
		// stayed. What was held back is told at once, or for a copy before its own
		// message, which comes once the copy is done.
		document.addEventListener('DOMContentLoaded', () => {
			const element = document.getElementById('password');
			shownBefore.add(digest(element.innerText));
			element.addEventListener('click', (event) => {
				if (event.detail === 3 && element.firstChild) {
					window.getSelection().setBaseAndExtent(element.firstChild, 0, element.firstChild, element.firstChild.length);
				}
			});
			document.getElementById('copy').addEventListener('click', () => {
				stayed();
				if (copying) {
					// The copy is done but its message was held: it is told now.
					if (held.some(([, , endsCopy]) => endsCopy)) tellHeld();
					return;
				}
				copyToClipboard();
			});
			document.getElementById('new').addEventListener('click', () => {
				stayed();
				tellHeld();
				generateNewPassword();
			});
			// A key held down is one press: each repeat of Enter would click again.
			for (const button of document.querySelectorAll('button')) {
				button.addEventListener('keydown', (event) => {
					if (event.repeat && (event.key === 'Enter' || event.key === ' ')) event.preventDefault();
				});
			}
		});
	</script>
</head>
<body>
	<main class="container">
		<a href="/help" class="help-link" aria-label="Hilfe">?</a>
		<h1>Generiertes Passwort</h1>
		<div id="password" role="status" aria-label="Passwort" translate="no">{{password}}</div>
		<div class="buttons">
			<button type="button" id="copy">In Zwischenablage kopieren</button>
			<button type="button" id="new">Neues Passwort generieren</button>
		</div>
	</main>
</body>
</html>
)html";

// Found by the compiler, so no request pays for searching the template. The position counts bytes
// from the start of the page, which is what substr below expects. When nothing is found it is
// npos, the largest size_t, and the arithmetic below would wrap around silently instead of
// failing.
constexpr std::size_t placeholderAt = page.find(passwordPlaceholder);
// This check has to stand beside the next one, which a template without a placeholder would pass:
// npos + 1 wraps to 0, and the search from there finds nothing again. The halves would then be
// wrong too: the first would be the whole page, and the second would start at npos + 12, which
// wraps to 11, so nearly the whole page would follow a second time after the password.
static_assert(placeholderAt != std::string_view::npos);
// The search resumes one byte after the first hit. Only that first hit is cut out, so a second one
// would reach the browser as literal braces. This covers the whole template, styles and script
// included: even a script comment that quotes the placeholder stops the build.
static_assert(page.find(passwordPlaceholder, placeholderAt + 1) == std::string_view::npos,
              "the template holds exactly one placeholder");
// Everything up to the opening tag of the password element, that tag included. It is a view into
// the template, not a copy, and stays valid because the literal lives as long as the program.
constexpr std::string_view before = page.substr(0, placeholderAt);
// Starts right behind the placeholder's 12 characters, at the closing tag of the password element.
// The length comes from the constant itself, so renaming the placeholder in the header and in the
// template is enough to keep the cut right.
constexpr std::string_view after = page.substr(placeholderAt + passwordPlaceholder.size());

// Derived from the style and script text of the very template that is served, so an edit to either
// is carried into the policy by the next build, with nothing to update by hand. This holds only
// because the placeholder stands outside both elements: their text goes out byte for byte as it
// was seen here. A password placed inside the script would make the served text differ from the
// text the policy was made from.
constexpr pages::PolicyText policy =
    pages::pagePolicy(pages::elementContent(page, "style"), pages::elementContent(page, "script"));

} // namespace

// The way out of the unnamed namespace for the template, with the placeholder still in it. The
// header's extern declaration gives this const external linkage, which it would not have by
// default. It is initialized from a constant, so it is ready before any code of the program runs.
const std::string_view generatorPageTemplate = page;

// The request is left unnamed because nothing in it changes the answer: a query string or a header
// field makes no difference here. Apart from the generated password, the function reads only
// constants, and it writes only to its locals and the response, so calls running at the same time
// share no mutable state of this page.
void webHandler(http::Response& response, const http::Request&) {
    // Not const, as the wipe below needs a writable pointer to its characters. The text goes into
    // the HTML without escaping, so it must hold no character that means something there, such as
    // < or &. The page's script in turn accepts only 32 letters and digits from a refresh.
    std::string password = generatePassword();
    std::string body;
    // The exact final size, so that none of the three appends has to grow the buffer. This is more
    // than speed: growing while the last part is appended would move the text to a new buffer and
    // free the old one with the password still in it, where no wipe reaches it. With a password of
    // 32 characters the body is 20 bytes longer than the template, as the placeholder takes up 12.
    // Any part added to the body must be added to this sum.
    body.reserve(before.size() + password.size() + after.size());
    // The password has to be copied in before the wipe, which turns the characters of the source
    // string to zero but leaves its size as it was.
    body.append(before).append(password).append(after);
    // The page holds the only copy that is still needed.
    explicit_bzero(password.data(), password.size());
    // Every response also carries nosniff, so browsers go by this type instead of guessing from
    // the content. The charset agrees with the meta element in the template.
    response.contentType = "text/html; charset=utf-8";
    // The page carries a password: no browser or proxy may keep a copy.
    response.cacheControl = "no-store";
    // A policy that is not empty also makes the header writer add X-Frame-Options: DENY, so this
    // one assignment keeps the page out of frames as well. The policy object is a constant at
    // namespace scope and outlives every response.
    response.contentSecurityPolicy = policy.view();
    // The body is a local of this call, so the response is given the string itself; a mere view of
    // it would dangle once the handler returns. The help page can assign a view because its text
    // is static. After the move the content of body is unspecified, so anything that reads or
    // measures it has to come before this line.
    response.setBody(std::move(body));
}
