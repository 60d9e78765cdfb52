#include "pages/generator_page.hpp"

#include "password/password.hpp"

#include <string.h>

namespace {

constexpr std::string_view page = R"html(<!DOCTYPE html>
<html lang="de">
<head>
	<meta charset="utf-8">
	<title>Passwort-Generator</title>
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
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

		// A copy pressed while a new password is on its way copies that one, once it is
		// shown, so that the clipboard always holds what the screen shows.
		async function copyToClipboard() {
			if (refreshing) await refreshing;
			const element = document.getElementById('password');
			const text = element.innerText;
			const copied = () => alert('Passwort kopiert!');
			const fallback = () => {
				if (copyBySelection(element)) {
					copied();
				} else {
					alert('Kopieren fehlgeschlagen. Das Passwort ist markiert und kann von Hand kopiert werden.');
				}
			};
			if (navigator.clipboard && navigator.clipboard.writeText) {
				navigator.clipboard.writeText(text).then(copied, fallback);
			} else {
				fallback();
			}
		}

		// Only the response to the newest press is shown; one that has not come after ten
		// seconds is given up. Anything but a password (a proxy's or a portal's page, an
		// error) leaves the shown one as it is, and the user is told.
		const refreshTimeout = 10000;
		const passwordPattern = /^[A-Za-z0-9]{32}$/;
		let newestPress = 0;
		let cancelPrevious = null;
		let refreshing = null;

		function generateNewPassword() {
			const press = ++newestPress;
			if (cancelPrevious) cancelPrevious();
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
					if (press === newestPress) {
						document.getElementById('password').innerText = text;
					}
				} catch (error) {
					if (press !== newestPress) return; // a newer press speaks for itself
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

		// A password selected by hand (a triple click takes the line break after it) is
		// copied as exactly its 32 characters.
		document.addEventListener('copy', (event) => {
			const element = document.getElementById('password');
			const selected = window.getSelection().toString();
			if (selected !== element.innerText && selected.trim() === element.innerText) {
				event.clipboardData.setData('text/plain', element.innerText);
				event.preventDefault();
			}
		});
	</script>
</head>
<body>
	<div class="container">
		<a href="/help" class="help-link">?</a>
		<h1>Generiertes Passwort</h1>
		<div id="password">{{password}}</div>
		<div class="buttons">
			<button type="button" onclick="copyToClipboard()">In Zwischenablage kopieren</button>
			<button type="button" onclick="generateNewPassword()">Neues Passwort generieren</button>
		</div>
	</div>
</body>
</html>
)html";

constexpr std::size_t placeholderAt = page.find(passwordPlaceholder);
static_assert(placeholderAt != std::string_view::npos);
static_assert(page.find(passwordPlaceholder, placeholderAt + 1) == std::string_view::npos,
              "the template holds exactly one placeholder");
constexpr std::string_view before = page.substr(0, placeholderAt);
constexpr std::string_view after = page.substr(placeholderAt + passwordPlaceholder.size());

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
    response.setBody(std::move(body));
}
