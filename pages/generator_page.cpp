#include "pages/generator_page.hpp"

#include "pages/page_policy.hpp"
#include "password/password.hpp"

#include <string.h>

namespace {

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

		// What is copied is what the screen shows once the copy is confirmed. A copy
		// pressed while a new password is on its way copies that one, and waits for
		// whichever refresh is the newest when an answer comes. Where only a selection
		// can be copied, the shown password is copied at once and the refresh is given
		// up, so that the screen keeps the password the clipboard holds.
		async function copyToClipboard() {
			const element = document.getElementById('password');
			const copied = () => alert('Passwort kopiert!');
			const fallback = () => {
				if (leaving) return;
				if (copyBySelection(element)) {
					copied();
				} else {
					alert('Kopieren fehlgeschlagen. Das Passwort ist markiert und kann von Hand kopiert werden.');
				}
			};
			if (await onlyBySelection()) {
				if (refreshing) withdrawRefresh();
				fallback();
				return;
			}
			while (refreshing) await refreshing;
			if (leaving) return;
			navigator.clipboard.writeText(element.innerText).then(copied, fallback);
		}

		// Only the response to the newest press is shown; one that has not come after ten
		// seconds is given up. Anything but a password (a proxy's or a portal's page, an
		// error), and the password already shown (a cache that ignores no-store), leaves
		// the shown one as it is, and the user is told. A refresh cut short because the
		// user leaves the page is no failure.
		const refreshTimeout = 10000;
		const passwordPattern = /^[A-Za-z0-9]{32}$/;
		let newestPress = 0;
		let cancelPrevious = null;
		let refreshing = null;
		let leaving = false;

		function withdrawRefresh() {
			++newestPress;
			if (cancelPrevious) cancelPrevious();
			cancelPrevious = null;
		}

		function generateNewPassword() {
			leaving = false;
			withdrawRefresh();
			const press = newestPress;
			const controller = new AbortController();
			cancelPrevious = () => controller.abort();
			const timer = setTimeout(() => controller.abort(new Error('keine Antwort nach ' + refreshTimeout / 1000 + ' s')), refreshTimeout);
			const refresh = (async () => {
				try {
					const response = await fetch('/api/password', { cache: 'no-store', signal: controller.signal });
					if (response.status !== 200) {
						throw new Error('Status ' + response.status);
					}
					const text = await response.text();
					if (!passwordPattern.test(text)) {
						throw new Error('Antwort ist kein Passwort');
					}
					const element = document.getElementById('password');
					if (text === element.innerText) {
						throw new Error('Antwort ist das angezeigte Passwort, aus einem Zwischenspeicher');
					}
					if (press === newestPress) {
						element.innerText = text;
					}
				} catch (error) {
					if (press !== newestPress) return; // a newer press speaks for itself
					if (leaving) return;
					console.error('Fehler:', error);
					alert('Es konnte kein neues Passwort abgerufen werden. Das angezeigte Passwort ist das bisherige.');
				} finally {
					clearTimeout(timer);
				}
			})();
			refreshing = refresh;
			refresh.then(() => {
				if (refreshing === refresh) refreshing = null;
			});
			return refresh;
		}

		// Leaving (a link, a reload, an address typed, Back) cuts a refresh short; a page
		// shown again from the browser's cache is no longer leaving.
		window.addEventListener('beforeunload', () => {
			leaving = true;
		});
		window.addEventListener('pageshow', () => {
			leaving = false;
		});

		// A password selected by hand (a triple click takes the line break after it) is
		// copied as exactly its 32 characters; a triple click on it selects just those,
		// also for the middle-click paste and a drag.
		document.addEventListener('copy', (event) => {
			const element = document.getElementById('password');
			const selected = window.getSelection().toString();
			if (selected !== element.innerText && selected.trim() === element.innerText) {
				event.clipboardData.setData('text/plain', element.innerText);
				event.preventDefault();
			}
		});

		// The buttons' handlers are attached here, not inline, so that the page's policy
		// can forbid every script that is not this one.
		document.addEventListener('DOMContentLoaded', () => {
			const element = document.getElementById('password');
			element.addEventListener('click', (event) => {
				if (event.detail === 3 && element.firstChild) {
					window.getSelection().setBaseAndExtent(element.firstChild, 0, element.firstChild, element.firstChild.length);
				}
			});
			document.getElementById('copy').addEventListener('click', () => copyToClipboard());
			document.getElementById('new').addEventListener('click', () => generateNewPassword());
		});
	</script>
</head>
<body>
	<main class="container">
		<a href="/help" class="help-link" aria-label="Hilfe">?</a>
		<h1>Generiertes Passwort</h1>
		<div id="password" role="status" aria-label="Passwort">{{password}}</div>
		<div class="buttons">
			<button type="button" id="copy">In Zwischenablage kopieren</button>
			<button type="button" id="new">Neues Passwort generieren</button>
		</div>
	</main>
</body>
</html>
)html";

constexpr std::size_t placeholderAt = page.find(passwordPlaceholder);
static_assert(placeholderAt != std::string_view::npos);
static_assert(page.find(passwordPlaceholder, placeholderAt + 1) == std::string_view::npos,
              "the template holds exactly one placeholder");
constexpr std::string_view before = page.substr(0, placeholderAt);
constexpr std::string_view after = page.substr(placeholderAt + passwordPlaceholder.size());

constexpr pages::PolicyText policy =
    pages::pagePolicy(pages::elementContent(page, "style"), pages::elementContent(page, "script"));

} // namespace

const std::string_view generatorPageTemplate = page;

void webHandler(http::Response& response, const http::Request&) {
    std::string password = generatePassword();
    std::string body;
    body.reserve(before.size() + password.size() + after.size());
    body.append(before).append(password).append(after);
    // The page holds the only copy that is still needed.
    explicit_bzero(password.data(), password.size());
    response.contentType = "text/html; charset=utf-8";
    // The page carries a password: no browser or proxy may keep a copy.
    response.cacheControl = "no-store";
    response.contentSecurityPolicy = policy.view();
    response.setBody(std::move(body));
}
