/*
 * Answers with a fixed help page whose text, policy and checks are all settled at compile time, so
 * the handler only fills in the response from constants. The checks tie the addresses printed in
 * the page to the base address the program logs at its start.
 */
#include "pages/help_page.hpp"

#include "pages/page_policy.hpp"

namespace {

constexpr std::string_view page = R"html(
<!DOCTYPE html>
<html lang="de">
<head>
	<meta charset="utf-8">
	<title>Hilfe</title>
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
		.help-container {
			text-align: left;
			background-color: white;
			padding: 2rem;
			border-radius: 8px;
			box-shadow: 0 2px 10px rgba(0, 0, 0, 0.1);
			width: 90%;
			min-width: 600px;
			max-width: 800px;
		}
		h1 {
			font-size: 1.5rem;
			margin-bottom: 1.5rem;
			color: #444;
		}
		pre {
			font-family: 'Courier New', Courier, monospace;
			background-color: #f0f0f0;
			padding: 0.8rem;
			border-radius: 4px;
			overflow-x: auto;
		}
		a {
			color: #007BFF;
			text-decoration: none;
		}
		a:hover {
			text-decoration: underline;
		}
		@media (forced-colors: active) {
			pre {
				border: 1px solid CanvasText;
			}
		}
	</style>
</head>
<body>
	<main class="help-container">
		<h1>Hilfe: API-Endpunkt</h1>
		<p>Diese Anwendung bietet einen API-Endpunkt, um Passwörter direkt über die Kommandozeile abzurufen.
		Der Endpunkt gibt das Passwort im Plain-Text-Format zurück.</p>
		<h2>Endpunkt:</h2>
		<p><code translate="no">http://localhost:8080/api/password</code></p>
		<h2>Beispiele:</h2>
		<h3>Mac/Linux (Terminal):</h3>
		<pre translate="no">curl http://localhost:8080/api/password</pre>
		<h3>Windows (PowerShell):</h3>
		<pre translate="no">Invoke-RestMethod -Uri http://localhost:8080/api/password</pre>
		<h3>Windows (cmd):</h3>
		<pre translate="no">curl http://localhost:8080/api/password</pre>
		<p><a href="/">Zurück zur Passwort-Generierung</a></p>
	</main>
</body>
</html>
)html";

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". Being constexpr, it can serve the assertions below.
constexpr std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
// The endpoint's address and the three examples all show the one base address.
static_assert(count(page, "http://") == 4);
static_assert(count(page, std::string_view("http://localhost:8080/api/password")) == 4);
// The page spells the address out, so a change to the constant stops the build here until the text
// follows.
static_assert(localBaseAddress == "http://localhost:8080");

// There is no script element in this page, so only the style goes in.
constexpr pages::PolicyText policy = pages::pagePolicy(pages::elementContent(page, "style"));

} // namespace

const std::string_view helpPage = page;

void helpHandler(http::Response& response, const http::Request&) {
    response.contentType = "text/html; charset=utf-8";
    response.contentSecurityPolicy = policy.view();
    // Static text, so a view is enough and no string is built per request.
    response.body = helpPage;
}
