#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "password/password.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string passwordIn(std::string_view page) {
    static const std::regex element("<div id=\"password\">([^<]*)</div>");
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
        ASSERT_EQ(password.size(), passwordLength) << r->body;
        EXPECT_EQ(password.find_first_not_of(passwordAlphabet), std::string::npos);
        // The placeholder is the only substitution: everything else arrives as written.
        std::string restored(r->body);
        restored.replace(restored.find(password), password.size(), passwordPlaceholder);
        EXPECT_EQ(restored, generatorPageTemplate);
    }
    EXPECT_NE(passwordIn(first.body), passwordIn(second.body));
}

TEST(GeneratorPage, TemplateHasOnePlaceholderAndLiteralPercentSigns) {
    EXPECT_EQ(count(generatorPageTemplate, passwordPlaceholder), 1u);
    EXPECT_EQ(count(generatorPageTemplate, "width: 90%;"), 2u);
    EXPECT_EQ(count(generatorPageTemplate, "%%"), 0u);
    for (const char* text :
         {"<!DOCTYPE html>", "<title>Passwort-Generator</title>",
          "content=\"width=device-width, initial-scale=1.0\"",
          "<a href=\"/help\" class=\"help-link\">?</a>", "<h1>Generiertes Passwort</h1>",
          ">In Zwischenablage kopieren</button>", ">Neues Passwort generieren</button>",
          "fetch('/api/password'", "'Passwort kopiert!'", "'Fehler:'"})
        EXPECT_EQ(count(generatorPageTemplate, text), 1u) << text;
}

TEST(HelpPage, IsTheSameFixedPageOnEveryRequest) {
    http::Response first, second;
    helpHandler(first, {"GET", "/help", 11});
    helpHandler(second, {"POST", "http://other.example:9999/help", 10});
    EXPECT_EQ(first.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(first.status, http::Status::ok);
    EXPECT_EQ(first.body, helpPage);
    EXPECT_EQ(second.body, helpPage);
    EXPECT_TRUE(helpPage.starts_with("\n<!DOCTYPE html>"));
    std::string endpoint = std::string(localBaseAddress) + "/api/password";
    for (std::string text : {"<code>" + endpoint + "</code>", "<pre>curl " + endpoint + "</pre>",
                             "<pre>Invoke-RestMethod -Uri " + endpoint + "</pre>"})
        EXPECT_GE(count(helpPage, text), 1u) << text;
    for (const char* text :
         {"<title>Hilfe</title>", "<h1>Hilfe: API-Endpunkt</h1>", "Passwörter", "über", "zurück.",
          "<a href=\"/\">Zurück zur Passwort-Generierung</a>"})
        EXPECT_EQ(count(helpPage, text), 1u) << text;
}

} // namespace
