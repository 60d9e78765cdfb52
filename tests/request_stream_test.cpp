#include "conversation.hpp"
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

void textHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    response.setBody("path " + std::string(request.target));
}

const http::Route routes[] = {{"/", textHandler}};

// The stream's answers for input cut at the given offsets, with Date headers blanked.
Conversation converse(std::string_view input, const std::vector<std::size_t>& cuts = {}) {
    Conversation result = ::converse(routes, input, cuts);
    static const std::regex date("Date: [^\r]*\r\n");
    result.output = std::regex_replace(result.output, date, "");
    return result;
}

std::string ok(std::string_view target, std::string_view extra = "") {
    std::string body = "path " + std::string(target);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + body;
}

std::string statusOf(const std::string& output) {
    return output.substr(9, 3);
}

TEST(RequestStream, AnswersPipelinedRequestsInOrder) {
    std::string input = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string expected = ok("/a") + ok("/b?q=1") + ok("/c", "Connection: close\r\n");
    Conversation whole = converse(input);
    EXPECT_EQ(whole.output, expected);
    EXPECT_TRUE(whole.finished);
    // However the bytes arrive, the answers are the same.
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        ASSERT_EQ(converse(input, {cut}).output, expected) << "split at " << cut;
}

TEST(RequestStream, KeepsTheConnectionAsTheClientAsks) {
    struct Case {
        const char* input;
        std::string expected;
        bool finished;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ok("/"), false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ok("/", "Connection: close\r\n"),
         true},
        {"GET / HTTP/1.0\r\n\r\n", ok("/", "Connection: close\r\n"), true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ok("/", "Connection: keep-alive\r\n"),
         false},
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", ok("/"), false},
    };
    for (const Case& c : cases) {
        Conversation e = converse(c.input);
        EXPECT_EQ(e.output, c.expected) << c.input;
        EXPECT_EQ(e.finished, c.finished) << c.input;
        std::string_view input(c.input);
        std::vector<std::size_t> bytewise;
        for (std::size_t at = 1; at < input.size(); ++at)
            bytewise.push_back(at);
        EXPECT_EQ(converse(input, bytewise).output, c.expected) << "byte by byte: " << c.input;
    }
}

TEST(RequestStream, HeadGetsTheHeaderOfGetWithoutBody) {
    Conversation e =
        converse("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = ok("/x");
    head.resize(head.size() - std::string("path /x").size());
    EXPECT_EQ(e.output, head + ok("/y"));
}

TEST(RequestStream, ReadsAndDiscardsRequestBodies) {
    std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n";
    std::string sized = "PUT /s HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
    std::string next = "DELETE /n HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string input = chunked + sized + next;
    std::string expected = ok("/c") + ok("/s") + ok("/n");
    EXPECT_EQ(converse(input).output, expected);
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        ASSERT_EQ(converse(input, {cut}).output, expected) << "split at " << cut;

    // A body of the largest size allowed is taken in pieces and never answered twice.
    std::string big =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(http::maxBodyBytes) +
        "\r\n\r\n" + std::string(http::maxBodyBytes, 'b') + next;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 100; at < big.size(); at += 65536)
        cuts.push_back(at);
    EXPECT_EQ(converse(big, cuts).output, ok("/") + ok("/n"));
}

TEST(RequestStream, AsksForTheBodyOnExpectContinueAndAnswersOnceItIsIn) {
    std::string header = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: 3\r\n\r\n";
    Conversation waiting = converse(header);
    EXPECT_EQ(waiting.output, "HTTP/1.1 100 Continue\r\n\r\n");
    Conversation e = converse(header + "abc", {header.size()});
    EXPECT_EQ(e.output, "HTTP/1.1 100 Continue\r\n\r\n" + ok("/"));
    EXPECT_FALSE(e.finished);
    // Where the body came along, there is nothing to ask for.
    EXPECT_EQ(converse(header + "abc").output, ok("/"));
}

TEST(RequestStream, RefusesAmbiguousOrMalformedRequestsAndCloses) {
    const std::string host = "Host: x\r\n";
    struct Case {
        std::string input;
        const char* status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "400"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5, 5\r\n\r\nhello", "400"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", "400"},
        {"POST / HTTP/1.1\r\n" + host +
             "Transfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n" + host + "\r\n",
         "501"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
        {"POST / HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "400"},
        {"POST / HTTP/1.1\r\n" + host +
             "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"POST / HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", "400"},  // obs-fold
        {"GET / HTTP/1.1\r\n" + host + "X-A: a\r\n\tb\r\n\r\n", "400"}, // obs-fold
        {"GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 13), "400"},
        {"GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", "400"},
        {"GET / HTTP/1.1\nHost: x\n\n\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", "400"},
        {"GET /a b HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"GET help HTTP/1.1\r\n" + host + "\r\n", "400"},
        {"hello\r\n\r\n", "400"},
        {"GET / HT\r\n\r\n", "400"},
        {"GET /\r\nHost: x\r\n\r\n", "400"},
        {"GET / HTTP/2.0\r\n" + host + "\r\n", "505"},
        {"GET / HTTP/1.2\r\n" + host + "\r\n", "505"},
        {"GET /" + std::string(http::maxHeaderBytes, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "414"},
        {"GET /" + std::string(http::maxHeaderBytes, 'a'), "414"},
        {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(http::maxHeaderBytes, 'a') + "\r\n\r\n",
         "431"},
        {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(http::maxHeaderBytes, 'a'), "431"},
        {"POST / HTTP/1.1\r\n" + host +
             "Content-Length: " + std::to_string(http::maxBodyBytes + 1) + "\r\n\r\n",
         "413"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", "413"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
         "400"},
    };
    for (const Case& c : cases) {
        Conversation e = converse(c.input);
        ASSERT_GE(e.output.size(), 12u) << c.input;
        EXPECT_EQ(statusOf(e.output), c.status) << c.input;
        // One answer, and it says the connection ends.
        EXPECT_EQ(e.output.find("HTTP/1.1", 1), std::string::npos) << c.input;
        EXPECT_NE(e.output.find("Connection: close\r\n"), std::string::npos) << c.input;
        EXPECT_TRUE(e.finished) << c.input;
    }
}

// The limits as the README states them, in bytes, not in terms of the code's own
// constants: raising a constant must fail here.
TEST(RequestStream, HoldsTheDocumentedLimits) {
    auto headerOf = [](std::size_t total) { // a header block of exactly this many bytes
        std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    auto requestLineOf = [](std::size_t length) { // without its CRLF
        return "GET /" + std::string(length - 14, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    auto bodyOf = [](std::size_t length) {
        return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + std::string(length, 'b');
    };
    struct Case {
        const char* name;
        std::string input;
        const char* status;
    };
    const Case cases[] = {
        {"header of 8,192 bytes", headerOf(8192), "200"},
        {"header of 9,000 bytes", headerOf(9000), "431"},
        {"request line of 8,193 bytes", requestLineOf(8193), "414"},
        {"body of 1 MiB", bodyOf(1024 * 1024), "200"},
        {"body of 1 MiB + 1", bodyOf(1024 * 1024 + 1), "413"},
    };
    for (const Case& c : cases) {
        Conversation e = converse(c.input);
        ASSERT_GE(e.output.size(), 12u) << c.name;
        EXPECT_EQ(statusOf(e.output), c.status) << c.name;
    }
}

TEST(RequestStream, WaitsForTheRestOfAnIncompleteRequest) {
    for (std::string_view partial :
         {"GET / HTTP/1.1\r\nHost: x\r\n", "G", "GET /a HTTP/1.1\r",
          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel",
          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1"}) {
        Conversation e = converse(partial);
        EXPECT_FALSE(e.finished) << partial;
        EXPECT_EQ(e.output, "") << partial;
    }
}

TEST(RequestStream, StopsAtTheHighWaterMarkAndGoesOnLater) {
    std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string input;
    for (int i = 0; i < 5000; ++i)
        input += one;
    http::RequestStream stream(routes);
    std::string out;
    std::size_t used = stream.feed(input, out);
    EXPECT_LT(used, input.size());
    EXPECT_GE(out.size(), http::outputHighWater);
    EXPECT_LT(out.size(), http::outputHighWater + 1024);
    EXPECT_EQ(used % one.size(), 0u);

    std::string all;
    for (int i = 0; i < 5000; ++i)
        all += ok("/");
    EXPECT_EQ(converse(input).output, all);
}

TEST(WriteResponse, FramesTheBodyAndDatesTheAnswer) {
    http::Response response;
    response.status = 301;
    std::string out;
    http::writeResponse(out, response,
                        {.persistence = http::Persistence::keepAlive, .headRequest = false, .location = "/help"});
    std::regex expected("HTTP/1\\.1 301 Moved Permanently\r\n"
                        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                        "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                        "Location: /help\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

} // namespace
