/*
 * Checks the two HTML pages and the content security policy sent with them by calling the handlers
 * on a plain http::Response, with no server or stream between. The generator page is compared with
 * its template after the password has been turned back into the placeholder, the help page byte
 * for byte with its constant. The policy tests check the hash on known texts, then on the style
 * block cut out of each page, so a policy that no longer fits its page fails here.
 */
#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "pages/page_policy.hpp"
#include "password/password.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Steps on by one character after each hit, so overlapping hits count too: "aaa" holds "aa" twice.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Takes what stands between the div's opening tag and the next '<'. Without such an element the
// result is empty, which the size check in the test below catches.
std::string passwordIn(std::string_view page) {
    static const std::regex element("<div id=\"password\"[^>]*>([^<]*)</div>");
    std::string text(page);
    std::smatch m;
    return std::regex_search(text, m, element) ? m[1].str() : "";
}

TEST(GeneratorPage, CarriesAFreshPasswordAndIsNeverStored) {
    http::Response first, second;
    webHandler(first, {});
    webHandler(second, {});
    for (const http::Response* r : {&first, &second}) {
        EXPECT_EQ(r->status, http::Status::ok);
        EXPECT_EQ(r->contentType, "text/html; charset=utf-8");
        EXPECT_EQ(r->cacheControl, "no-store");
        std::string password = passwordIn(r->body);
        // Fatal, because the replacement below needs a password to look for: an empty one would be
        // found at offset 0 and put a placeholder in front of the page.
        ASSERT_EQ(password.size(), passwordLength) << r->body;
        EXPECT_EQ(password.find_first_not_of(passwordAlphabet), std::string::npos);
        // The placeholder is the only substitution: everything else arrives as written.
        std::string restored(r->body);
        restored.replace(restored.find(password), password.size(), passwordPlaceholder);
        EXPECT_EQ(restored, generatorPageTemplate);
    }
    EXPECT_NE(passwordIn(first.body), passwordIn(second.body));
}

// The single placeholder is checked where the template is defined, at compile time.
TEST(GeneratorPage, TemplateCarriesEachOfThePagesTextsOnce) {
    for (const char* text :
         {"<!DOCTYPE html>", "<title>Passwort-Generator</title>",
          "content=\"width=device-width, initial-scale=1.0\"",
          "<a href=\"/help\" class=\"help-link\" aria-label=\"Hilfe\">?</a>",
          "<h1>Generiertes Passwort</h1>", ">In Zwischenablage kopieren</button>",
          ">Neues Passwort generieren</button>", "fetch('/api/password'", "'Passwort kopiert!'",
          "'Fehler:'"})
        EXPECT_EQ(count(generatorPageTemplate, text), 1u) << text;
}

TEST(HelpPage, IsTheSameFixedPageOnEveryRequest) {
    http::Response first, second;
    helpHandler(first, {"GET", "/help", 11});
    // Method, host and form of the target all differ from the first request, so anything the page
    // took from its request would make the two bodies differ.
    helpHandler(second, {"POST", "http://other.example:9999/help", 10});
    EXPECT_EQ(first.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(first.status, http::Status::ok);
    EXPECT_EQ(first.body, helpPage);
    EXPECT_EQ(second.body, helpPage);
    EXPECT_TRUE(helpPage.starts_with("\n<!DOCTYPE html>"));
    std::string endpoint = std::string(localBaseAddress) + "/api/password";
    // The address and the command lines are left alone by a translating browser.
    for (std::string text : {"<code translate=\"no\">" + endpoint + "</code>",
                             "<pre translate=\"no\">curl " + endpoint + "</pre>",
                             "<pre translate=\"no\">Invoke-RestMethod -Uri " + endpoint + "</pre>"})
        EXPECT_GE(count(helpPage, text), 1u) << text;
    // Each hit of the longer text is also one of the shorter, so equal counts mean that no pre
    // element lacks the attribute.
    EXPECT_EQ(count(helpPage, "<pre"), count(helpPage, "<pre translate=\"no\">"));
    for (const char* text :
         {"<title>Hilfe</title>", "<h1>Hilfe: API-Endpunkt</h1>", "Passwörter", "über", "zurück.",
          "<a href=\"/\">Zurück zur Passwort-Generierung</a>"})
        EXPECT_EQ(count(helpPage, text), 1u) << text;
}

// Known answers, around the lengths where the padding takes a second block.
TEST(PagePolicy, HashesAsSha256InBase64) {
    const std::string a1000(1000, 'a');
    // The padding adds one byte and an eight-byte length: 55 + 9 fills one 64-byte block, 56 + 9 =
    // 65 needs a second. The views point into a1000, which must outlive the table.
    const std::pair<std::string_view, std::string_view> known[] = {
        {"", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {std::string_view(a1000).substr(0, 55), "n0OQ+NMMLdkuyfCVtl4rmumwqSWlJY4kHJ8ekQ9zQxg="},
        {std::string_view(a1000).substr(0, 56), "s1Q5pKxvCUi21vnjxq8PX1kM4g8b3nCQ73lwaG7Gc4o="},
        {std::string_view(a1000).substr(0, 63), "fT50oF19sVvOStnsBljqmOPwbu7PFrTG//LaRX3cLzQ="},
        {std::string_view(a1000).substr(0, 64), "/+BU/nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs="},
        {std::string_view(a1000).substr(0, 65), "Y1NhxIu56rFBmOduqKt/GkFoXWrWKqkUbTAdTxfrCuA="},
        {a1000, "Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM="},
    };
    for (auto [text, base64] : known)
        EXPECT_EQ(pages::hashSource(text).view(), "'sha256-" + std::string(base64) + "'")
            << text.size() << " bytes";
}

// Both pages: no framing, nothing inline but their own blocks, which the policy names by
// hash; no handler attributes, which such a policy would block.
TEST(PagePolicy, BothPagesAllowOnlyTheirOwnBlocksAndNoFraming) {
    http::Response generator, help;
    webHandler(generator, {});
    helpHandler(help, {});
    // The blank in front keeps attributes such as content= from matching.
    const std::regex inlineHandler(" on[a-z]+=");
    for (auto [page, policy, hasScript] :
         {std::tuple{generatorPageTemplate, generator.contentSecurityPolicy, true},
          std::tuple{helpPage, help.contentSecurityPolicy, false}}) {
        std::string text(page);
        EXPECT_FALSE(std::regex_search(text, inlineHandler));
        EXPECT_EQ(count(policy, "default-src 'none'"), 1u) << policy;
        EXPECT_EQ(count(policy, "frame-ancestors 'none'"), 1u) << policy;
        EXPECT_EQ(count(policy, "unsafe"), 0u) << policy;
        EXPECT_EQ(count(text, "<link rel=\"icon\" href=\"data:,\">"), 1u) << "no favicon request";
        EXPECT_EQ(count(text, "<main class="), 1u);
        // 7 is the length of the opening style tag. A browser hashes the exact text between the
        // tags, blanks and line breaks included, so the tags must stay out.
        std::size_t open = text.find("<style>") + 7;
        std::string style = text.substr(open, text.find("</style>") - open);
        EXPECT_EQ(count(policy, pages::hashSource(style).view()), 1u);
        EXPECT_EQ(text.find("<script>") != std::string::npos, hasScript);
        // With default-src 'none' as the fallback, a policy without script-src lets no script run,
        // which suits a page that has none.
        EXPECT_EQ(count(policy, "script-src"), hasScript ? 1u : 0u) << policy;
    }
}

} // namespace
