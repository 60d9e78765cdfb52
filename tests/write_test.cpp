#include "http/write.hpp"

#include <gtest/gtest.h>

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
// the body. A status added without its row does not compile; one added with a row
// is checked here.
TEST(WriteRefusal, EveryRefusalHasItsStatusLineAndItsText) {
    const std::regex statusLine("HTTP/1\\.1 ([1-5]\\d\\d) [A-Za-z][A-Za-z -]*\r\n");
    int refusals = 0;
    for (const http::StatusRow& row : http::statusTable) {
        std::smatch match;
        std::string line(row.line);
        ASSERT_TRUE(std::regex_match(line, match, statusLine)) << line;
        if (!http::isRefusal(row.status)) {
            EXPECT_LT(match[1].str(), "400") << line;
            continue;
        }
        ++refusals;
        EXPECT_GE(match[1].str(), "400") << line;
        EXPECT_TRUE(row.text.ends_with("\n")) << line;
        std::string out;
        http::writeRefusal(out, row.status, http::HeadRequest::no);
        std::string expected =
            line + "Content-Type: text/plain; charset=utf-8\r\n" + everyResponse +
            "Content-Length: " + std::to_string(row.text.size()) + "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(withoutDate(out), expected + std::string(row.text));
        out.clear();
        http::writeRefusal(out, row.status, http::HeadRequest::yes);
        EXPECT_EQ(withoutDate(out), expected) << "HEAD";
    }
    EXPECT_GT(refusals, 0);
}

TEST(WriteContinue, IsAnInterimStatusWithNothingElse) {
    std::string out;
    http::writeContinue(out);
    EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
}

} // namespace
