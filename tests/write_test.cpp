#include "http/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>

namespace {

const std::regex dateField("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                           "\\d\\d:\\d\\d:\\d\\d GMT\r\n");

std::string withoutDate(const std::string& output) {
    return std::regex_replace(output, dateField, "");
}

// On every response, whatever it is: no content sniffing, no referrer.
const std::string everyResponse =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

TEST(WriteResponse, GivesTheLengthAndDatesTheResponse) {
    http::Response response;
    response.status = http::Status::movedPermanently;
    std::string out;
    http::writeResponse(out, response,
                        {.persistence = http::Persistence::keepAlive,
                         .headRequest = http::HeadRequest::no,
                         .location = "/help"});
    EXPECT_TRUE(std::regex_search(out, dateField)) << out;
    EXPECT_EQ(withoutDate(out), "HTTP/1.1 301 Moved Permanently\r\n" + everyResponse +
                                    "Location: /help\r\nContent-Length: 0\r\n\r\n");
}

TEST(WriteResponse, SaysWhatBecomesOfTheConnection) {
    struct Case {
        http::Persistence persistence;
        const char* field;
    };
    for (Case c : {Case{http::Persistence::keepAlive, ""},
                   Case{http::Persistence::keepAliveHttp10, "Connection: keep-alive\r\n"},
                   Case{http::Persistence::close, "Connection: close\r\n"}}) {
        http::Response response;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "abc";
        std::string out;
        http::writeResponse(
            out, response,
            {.persistence = c.persistence, .headRequest = http::HeadRequest::no, .location = {}});
        EXPECT_EQ(withoutDate(out),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + everyResponse +
                      "Content-Length: 3\r\n" + c.field + "\r\nabc");
    }
}

// Every refusal goes out with its own status line, its German text as a UTF-8 body
// (browsers show the text as it is), and the end of the connection; to HEAD without
// the body. Written out here, not taken from the table under test; a refusal added to
// the table without its line here fails.
TEST(WriteRefusal, EveryRefusalHasItsStatusLineAndItsText) {
    struct Case {
        http::Status status;
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {http::Status::badRequest, "HTTP/1.1 400 Bad Request", "Ungültige Anfrage\n"},
        {http::Status::notFound, "HTTP/1.1 404 Not Found", "Nicht gefunden\n"},
        {http::Status::contentTooLarge, "HTTP/1.1 413 Content Too Large", "Anfrage zu groß\n"},
        {http::Status::uriTooLong, "HTTP/1.1 414 URI Too Long", "Adresse zu lang\n"},
        {http::Status::headerFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large",
         "Kopfzeilen zu groß\n"},
        {http::Status::codingNotImplemented, "HTTP/1.1 501 Not Implemented",
         "Übertragungskodierung nicht unterstützt\n"},
        {http::Status::methodNotImplemented, "HTTP/1.1 501 Not Implemented",
         "Methode nicht unterstützt\n"},
        {http::Status::versionNotSupported, "HTTP/1.1 505 HTTP Version Not Supported",
         "HTTP-Version nicht unterstützt\n"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(http::isRefusal(c.status)) << c.line;
        std::string out;
        http::writeRefusal(out, c.status, http::HeadRequest::no);
        std::string expected = c.line + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                               everyResponse + "Content-Length: " + std::to_string(c.text.size()) +
                               "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(withoutDate(out), expected + c.text);
        out.clear();
        http::writeRefusal(out, c.status, http::HeadRequest::yes);
        EXPECT_EQ(withoutDate(out), expected) << "HEAD";
    }
    for (const http::StatusRow& row : http::statusTable) {
        bool listed = std::any_of(std::begin(cases), std::end(cases),
                                  [&](const Case& c) { return c.status == row.status; });
        EXPECT_EQ(listed, http::isRefusal(row.status)) << row.line;
    }
}

TEST(WriteContinue, IsAnInterimStatusWithNothingElse) {
    std::string out;
    http::writeContinue(out);
    EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
}

} // namespace
