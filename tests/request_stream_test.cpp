/*
 * Feeds raw request bytes to an http::RequestStream and compares the bytes it writes back, the
 * state it ends in, and whether cutting the input into pieces changes either. Tests of whole
 * conversations go through converse, which drops the fields all responses share, and build the
 * expected text with ok; those about a single feed, a cut or a refusal from outside hold a stream
 * themselves. The refusals table serves three tests: as written, turned into HEAD requests, and on
 * both parsing paths. Shared strings are declared before the tables built from them, and that
 * order has to stay.
 */
#include "conversation.hpp"
#include "http/write.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

namespace {

// Echoes the target, so a response shows which request it belongs to and a lost, doubled or
// reordered one cannot pass for another.
void textHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    response.setBody("path " + std::string(request.target));
}

// The tests expect /a, /b?q=1 and the like to reach this handler as well: "/" answers here for
// targets that have no route of their own.
const http::Route routes[] = {{"/", textHandler}};

// The stream's responses for input cut at the given offsets, without the fields every
// response carries alike (Date, and those the response tests check).
Conversation converse(std::string_view input, const std::vector<std::size_t>& cuts = {},
                      http::Parsing parsing = http::Parsing::fast) {
    // The leading colons pick the global converse; the bare name would find this wrapper.
    Conversation result = ::converse(routes, input, cuts, parsing);
    // Each match takes the line's CRLF with it, so the remaining header lines stay joined as ok
    // writes them. Date has to go in any case: two runs may fall into different seconds.
    static const std::regex alike("(Date|X-Content-Type-Options|Referrer-Policy): [^\r]*\r\n");
    result.output = std::regex_replace(result.output, alike, "");
    return result;
}

// The whole expected response. For "/a" the body is "path /a", so Content-Length is 7. extra goes
// in after Content-Length and must bring its own CRLF, since only the blank line's CRLF is added
// after it.
std::string ok(std::string_view target, std::string_view extra = "") {
    std::string body = "path " + std::string(target);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + body;
}

// "HTTP/1.1 " takes nine characters, the code the next three. substr throws when the output is
// shorter than nine, so callers first make sure of at least twelve.
std::string statusOf(const std::string& output) {
    return output.substr(9, 3);
}

TEST(RequestStream, RespondsToPipelinedRequestsInOrder) {
    std::string input = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string expected = ok("/a") + ok("/b?q=1") + ok("/c", "Connection: close\r\n");
    Conversation whole = converse(input);
    EXPECT_EQ(whole.output, expected);
    // The third request's Connection: close ends the conversation; the two before it leave the
    // connection open, or their successors would get no response.
    EXPECT_TRUE(whole.finished);
    // However the bytes arrive, the responses are the same.
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        ASSERT_EQ(converse(input, {cut}).output, expected) << "split at " << cut;
}

TEST(RequestStream, KeepsTheConnectionAsTheClientAsks) {
    struct Case {
        const char* input;
        std::string expected;
        bool finished;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. Where both
    // options are named, close wins, whether they come in two fields or in one list, with or
    // without a blank before the comma. Empty lines ahead of the request line are skipped.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ok("/"), false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ok("/", "Connection: close\r\n"),
         true},
        {"GET / HTTP/1.0\r\n\r\n", ok("/", "Connection: close\r\n"), true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ok("/", "Connection: keep-alive\r\n"),
         false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
         ok("/", "Connection: close\r\n"), true},
        {"GET / HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n",
         ok("/", "Connection: close\r\n"), true},
        {"GET / HTTP/1.0\r\nConnection: close , keep-alive\r\n\r\n",
         ok("/", "Connection: close\r\n"), true},
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", ok("/"), false},
    };
    for (const Case& c : cases) {
        Conversation e = converse(c.input);
        EXPECT_EQ(e.output, c.expected) << c.input;
        EXPECT_EQ(e.finished, c.finished) << c.input;
        std::string_view input(c.input);
        // For an input of n bytes these are the offsets 1 to n - 1, so each piece is a single byte
        // and a line end, too, arrives in two halves.
        std::vector<std::size_t> bytewise;
        for (std::size_t at = 1; at < input.size(); ++at)
            bytewise.push_back(at);
        EXPECT_EQ(converse(input, bytewise).output, c.expected) << "byte by byte: " << c.input;
    }
}

TEST(RequestStream, HeadGetsTheHeaderOfGetWithoutBody) {
    // The GET behind it shows where the HEAD response ends: a body sent by mistake would stand
    // between the two.
    Conversation e =
        converse("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = ok("/x");
    // Cuts the seven bytes of "path /x" off the end but leaves Content-Length: 7 in place, as HEAD
    // must announce what GET would send.
    head.resize(head.size() - std::string("path /x").size());
    EXPECT_EQ(e.output, head + ok("/y"));
}

TEST(RequestStream, ReadsAndDiscardsRequestBodies) {
    // Two chunks of 5 and 6 bytes, an extension on the first, then the last chunk with a trailer
    // field: each part of the chunked syntax that has to be skipped before the next request
    // begins.
    std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n";
    std::string sized = "PUT /s HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
    // Stands behind the bodies as a probe: if a byte too many or too few were discarded, this
    // request line would no longer be read as one.
    std::string next = "DELETE /n HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string input = chunked + sized + next;
    std::string expected = ok("/c") + ok("/s") + ok("/n");
    EXPECT_EQ(converse(input).output, expected);
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        ASSERT_EQ(converse(input, {cut}).output, expected) << "split at " << cut;

    // A body of the largest size allowed is taken in pieces and never served twice.
    std::string big =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(http::maxBodyBytes) +
        "\r\n\r\n" + std::string(http::maxBodyBytes, 'b') + next;
    // With a seven-digit length the header takes 53 bytes, so the first cut at 100 already lies
    // inside the body; the others follow at steps of 64 KiB.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 100; at < big.size(); at += 65536)
        cuts.push_back(at);
    EXPECT_EQ(converse(big, cuts).output, ok("/") + ok("/n"));
}

TEST(RequestStream, AsksForTheBodyOnExpectContinueAndRespondsOnceItIsIn) {
    std::string header = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: 3\r\n\r\n";
    // Only the header is in, so the interim response is all there may be: the handler's response
    // has to wait for the three bytes of the body.
    Conversation waiting = converse(header);
    EXPECT_EQ(waiting.output, "HTTP/1.1 100 Continue\r\n\r\n");
    // The expectation's name is case-insensitive (RFC 9110 section 10.1.1).
    for (const char* expect : {"100-Continue", "100-CONTINUE"})
        EXPECT_EQ(converse("POST / HTTP/1.1\r\nHost: x\r\nExpect: " + std::string(expect) +
                           "\r\nContent-Length: 3\r\n\r\n")
                      .output,
                  "HTTP/1.1 100 Continue\r\n\r\n")
            << expect;
    // One 100, however many pieces the body comes in after it.
    for (const auto& cuts :
         {std::vector<std::size_t>{header.size()},
          std::vector<std::size_t>{header.size(), header.size() + 1, header.size() + 2}}) {
        Conversation e = converse(header + "abc", cuts);
        EXPECT_EQ(e.output, "HTTP/1.1 100 Continue\r\n\r\n" + ok("/")) << cuts.size() << " pieces";
        // The 100 is no final response and the request is HTTP/1.1, so the connection stays open
        // for the next one.
        EXPECT_FALSE(e.finished);
    }
    // Where the body came along, there is nothing to ask for.
    EXPECT_EQ(converse(header + "abc").output, ok("/"));

    // By version, not by keep-alive: HTTP/1.1 closing still gets its 100; HTTP/1.0
    // never gets a 1xx.
    std::string closing = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Connection: close\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(converse(closing).output, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string old = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n"
                      "Content-Length: 3\r\n\r\n";
    // Keep-alive makes this HTTP/1.0 request look like an HTTP/1.1 one in all but its version, so
    // silence here shows that the version decides.
    EXPECT_EQ(converse(old).output, "");
    // Cut right behind the header, so the stream sees the expectation without the body and still
    // has to keep quiet until the body comes.
    EXPECT_EQ(converse(old + "abc", {old.size()}).output, ok("/", "Connection: keep-alive\r\n"));
}

// Offsets that split the input into single bytes. Input of one byte or none gives no cuts and goes
// in as it is.
std::vector<std::size_t> everyByte(std::string_view input) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < input.size(); ++at)
        cuts.push_back(at);
    return cuts;
}

// The strings from here to the refusals table are built at start-up in the order they are
// declared; moved below its users, this one would still be empty when they read it.
const std::string host = "Host: x\r\n";
const std::string chunkedPost = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";

// Each row says why it is refused. Every row is refused with one response that closes
// the connection, the same whether the bytes come at once or one by one, and as soon
// as the bytes that decide it have arrived (no row ends a request properly).
struct Refused {
    const char* why;
    // A std::string, not a C string, because some rows carry a NUL that would end a C string
    // early.
    std::string input;
    const char* status;
};
// Sizes are chosen at the edges. "GET /", 8,178 letters and " HTTP/1.1" make a request line of
// exactly 8,192 bytes, which is allowed, so the header limit refuses it with 431 and not 414.
// Chunk sizes are hexadecimal: 100001 is 1,048,577, one byte past 1 MiB, and 80000 + 80001 gives
// the same sum from two chunks that would each pass alone. "5;" with 4,096 letters is a chunk line
// of 4,098 bytes. A new row must not end a request properly, or the rule above no longer holds for
// it.
const Refused refusals[] = {
    {"Content-Length twice",
     "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400"},
    {"Content-Length as a list", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5, 5\r\n\r\nhello",
     "400"},
    {"negative Content-Length", "GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
    {"Content-Length past 64 bits",
     "GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", "400"},
    {"chunked not the final coding: the body's end is unknown",
     "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n" +
         host + "\r\n",
     "400"},
    {"chunked before another coding",
     "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", "400"},
    {"an unknown coding under chunked",
     "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
    {"Transfer-Encoding with Content-Length",
     "POST / HTTP/1.1\r\n" + host +
         "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
     "400"},
    {"Content-Length with Transfer-Encoding",
     "POST / HTTP/1.1\r\n" + host +
         "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "400"},
    {"chunked twice",
     "POST / HTTP/1.1\r\n" + host +
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "400"},
    {"chunked twice in one field",
     "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "400"},
    {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "400"},
    {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
    {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
    {"Host with a blank, a path and a list", "GET / HTTP/1.1\r\nHost: a b/c, d\r\n\r\n", "400"},
    {"Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", "400"},
    {"Host with user information before an address", "GET / HTTP/1.1\r\nHost: u@10.0.0.1\r\n\r\n",
     "400"},
    {"Host with a percent sign before no hex digits", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n",
     "400"},
    {"Host with a port that is no number", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", "400"},
    {"Host as IPv6 with a port that is no number", "GET / HTTP/1.1\r\nHost: [::1]:a80\r\n\r\n",
     "400"},
    {"Host with an unclosed IPv6 address", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "400"},
    {"Host with something else after the IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]x80\r\n\r\n",
     "400"},
    {"obs-fold with a space", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", "400"},
    {"obs-fold with a tab", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n\tb\r\n\r\n", "400"},
    {"NUL in a field", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 13), "400"},
    {"bare CR in a field", "GET / HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", "400"},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", "400"},
    {"bare LF line ends, then CRLFs", "GET / HTTP/1.1\nHost: x\n\n\r\n\r\n", "400"},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
    {"field line starting with a blank", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", "400"},
    {"blank in the target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", "400"},
    {"control bytes in the target", "GET /a\tb\x01\x7f HTTP/1.1\r\n" + host + "\r\n", "400"},
    {"target neither origin nor absolute form", "GET help HTTP/1.1\r\n" + host + "\r\n", "400"},
    {"no request line", "hello\r\n\r\n", "400"},
    {"version cut short", "GET / HT\r\n\r\n", "400"},
    {"no version", "GET /\r\nHost: x\r\n\r\n", "400"},
    {"CONNECT: no tunnel here", "CONNECT http://x/ HTTP/1.1\r\n" + host + "\r\n", "501"},
    {"CONNECT in authority form", "CONNECT x:443 HTTP/1.1\r\n" + host + "\r\n", "501"},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", "505"},
    {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + "\r\n", "505"},
    {"request line of 8,193 bytes and more",
     "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "414"},
    {"request line past 8 KiB, unfinished", "GET /" + std::string(8192, 'a'), "414"},
    {"request line of exactly 8,192 bytes: the header is larger",
     "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "431"},
    {"header past 8 KiB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(8192, 'a') + "\r\n\r\n",
     "431"},
    {"header past 8 KiB, unfinished", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(8192, 'a'),
     "431"},
    {"header past 8 KiB with a NUL beyond the limit: the limit decides",
     "GET / HTTP/1.1\r\n" + host + "X: " + std::string(8300, 'a') +
         std::string("\0aaaa\r\n\r\n", 9),
     "431"},
    {"Content-Length past 1 MiB", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n",
     "413"},
    {"a chunk past 1 MiB", chunkedPost + "100001\r\n", "413"},
    {"chunks past 1 MiB together",
     chunkedPost + "80000\r\n" + std::string(0x80000, 'x') + "\r\n80001\r\n", "413"},
    {"chunk size that is no number", chunkedPost + "zz\r\n", "400"},
    {"chunk data longer than its size", chunkedPost + "3\r\nabcX\r\n0\r\n\r\n", "400"},
    {"chunk data followed by two bytes that are no CRLF", chunkedPost + "5\r\nABCDE0X", "400"},
    {"chunk data followed by a CR and no LF", chunkedPost + "5\r\nABCDE\rX", "400"},
    {"chunk extension whose quote never closes", chunkedPost + "5;a=\"x\r\nhello\r\n0\r\n\r\n",
     "400"},
    {"chunk line of 139 KB", chunkedPost + "5;" + std::string(139'000, 'e'), "400"},
    {"chunk line just past 4 KiB", chunkedPost + "5;" + std::string(4096, 'e') + "\r\n", "400"},
    {"trailer section past 8 KiB", chunkedPost + "0\r\nX-T: " + std::string(8192, 't') + "\r\n\r\n",
     "431"},
    {"trailer section past 8 KiB, unfinished", chunkedPost + "0\r\nX-T: " + std::string(9000, 't'),
     "431"},
    {"obs-fold in a trailer", chunkedPost + "0\r\nX-T: a\r\n b\r\n\r\n", "400"},
    {"bare LF in a trailer", chunkedPost + "0\r\nX-T: a\nX-U: b\r\n\r\n", "400"},
    {"bare LF in a trailer, the trailer unfinished", chunkedPost + "0\r\nX-T: a\nX-U", "400"},
    {"bare LF opening the trailer section, nothing after it", chunkedPost + "0\r\n\n", "400"},
    {"bare CR in a trailer, the trailer unfinished", chunkedPost + "0\r\nX-T: a\rb", "400"},
    {"obs-fold in a trailer, nothing after its blank", chunkedPost + "0\r\nX-T: a\r\n ", "400"},
    {"asterisk form with a method other than OPTIONS", "GET * HTTP/1.1\r\n" + host + "\r\n", "400"},
    // Decided by one line: refused once it is complete, before the header's end comes.
    {"no request line, the header unfinished", "hello\r\n", "400"},
    {"HTTP/2.0, the header unfinished", "GET / HTTP/2.0\r\n", "505"},
    {"CONNECT, the header unfinished", "CONNECT x:443 HTTP/1.1\r\n", "501"},
    {"Content-Length twice, the header unfinished",
     "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n", "400"},
    {"Content-Length beside Transfer-Encoding, the header unfinished",
     "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400"},
    {"Transfer-Encoding on HTTP/1.0, the header unfinished",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", "400"},
    {"two Hosts, the header unfinished", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n", "400"},
    {"a blank in a field name, the header unfinished", "GET / HTTP/1.1\r\nX Y: z\r\n", "400"},
    {"a control byte in a field, the header unfinished",
     "GET / HTTP/1.1\r\n" + host + "X-A: a\x01b\r\n", "400"},
    {"the last control byte before the blank in a field, the header unfinished",
     "GET / HTTP/1.1\r\n" + host + "X-A: a\x1f" + "b\r\n", "400"},
    {"DEL in a field, the header unfinished", "GET / HTTP/1.1\r\n" + host + "X-A: a\x7f" + "b\r\n",
     "400"},
    {"a line without a colon, the header unfinished", "GET / HTTP/1.1\r\n" + host + "garbage\r\n",
     "400"},
};

TEST(RequestStream, RefusesAmbiguousOrMalformedRequestsAndCloses) {
    for (const Refused& r : refusals) {
        Conversation e = converse(r.input);
        // "HTTP/1.1 400" is twelve characters. Fatal, so that a row without a response is reported
        // by its reason and statusOf does not throw on it.
        ASSERT_GE(e.output.size(), 12u) << r.why;
        EXPECT_EQ(statusOf(e.output), r.status) << r.why;
        // One response, and it says the connection ends.
        EXPECT_EQ(e.output.find("HTTP/1.1", 1), std::string::npos) << r.why;
        EXPECT_NE(e.output.find("Connection: close\r\n"), std::string::npos) << r.why;
        // The header's promise to close is not enough: the stream itself must take no further
        // request, or bytes behind the refused one could be served as a request.
        EXPECT_TRUE(e.finished) << r.why;
        // Compares the full text, not the status alone: a row that breaks two rules must be
        // refused for the same one however its bytes arrive.
        EXPECT_EQ(converse(r.input, everyByte(r.input)).output, e.output)
            << "byte by byte: " << r.why;
    }
}

// RFC 9110 section 9.3.2: a response to HEAD carries no content, refusals included.
TEST(RequestStream, RefusesHeadWithoutABody) {
    for (const Refused& r : refusals) {
        // Rows with other methods are left out: they are about bodies or CONNECT, or have no
        // method to replace.
        if (!r.input.starts_with("GET ")) continue;
        // As long as with GET: one letter of a long target gives way to the longer method.
        std::string head = r.input.starts_with("GET /aa") ? "HEAD /" + r.input.substr(6)
                                                          : "HEAD " + r.input.substr(4);
        // Had the method only grown, the row with a request line of exactly 8,192 bytes would have
        // one of 8,193 and get 414 in place of the 431 the table names.
        Conversation e = converse(head);
        ASSERT_GE(e.output.size(), 12u) << r.why;
        EXPECT_EQ(statusOf(e.output), r.status) << r.why;
        // A blank line at the very end means that nothing follows the header.
        EXPECT_TRUE(e.output.ends_with("\r\n\r\n")) << r.why << ": " << e.output;
    }
}

// What browsers and other real clients send is served.
TEST(RequestStream, ServesWhatRealClientsSend) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // The counterpart of the refusals, often one step inside the same edge: "1;" with 4,094
    // letters is a chunk line of exactly 4,096 bytes and passes. The target comes back in the body
    // byte for byte, so raw UTF-8 and a lone percent sign must be neither decoded nor escaped.
    // OPTIONS * gets an empty 200 that does not come from the handler.
    const Case cases[] = {
        {"a query as browsers send it",
         "GET /?utm=a|b[1]{2}^`\\\"\xc3\xa4 HTTP/1.1\r\n" + host + "\r\n",
         ok("/?utm=a|b[1]{2}^`\\\"\xc3\xa4")},
        {"the lowest visible byte", "GET /! HTTP/1.1\r\n" + host + "\r\n", ok("/!")},
        {"raw UTF-8 in the path", "GET /\xc3\xa4 HTTP/1.1\r\n" + host + "\r\n", ok("/\xc3\xa4")},
        {"a lone percent sign", "GET /100% HTTP/1.1\r\n" + host + "\r\n", ok("/100%")},
        {"Host with a port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", ok("/")},
        {"Host as IPv4", "GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", ok("/")},
        {"Host with a byte in percent-encoding", "GET / HTTP/1.1\r\nHost: a%2Db\r\n\r\n", ok("/")},
        {"Host as IPv6 with a port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", ok("/")},
        {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ok("/")},
        {"a quoted chunk extension", chunkedPost + "5;a=\"x;y\"\r\nhello\r\n0\r\n\r\n", ok("/")},
        {"a trailer", chunkedPost + "0\r\nX-T: a\r\n\r\n", ok("/")},
        {"a last chunk with an extension", chunkedPost + "5\r\nhello\r\n0;name=value\r\n\r\n",
         ok("/")},
        {"a tab inside a field value and before it",
         "GET / HTTP/1.1\r\nHost:\tx\r\nX-A: a\tb\r\n\r\n", ok("/")},
        {"the coding's name in capitals, as some clients send it",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", ok("/")},
        {"OPTIONS * asks about the server as a whole", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"a chunk line of 4 KiB",
         chunkedPost + "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", ok("/")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(converse(c.input).output, c.expected) << c.what;
        EXPECT_EQ(converse(c.input, everyByte(c.input)).output, c.expected)
            << "byte by byte: " << c.what;
    }
}

// The fast path takes the plain header in one pass and leaves the rest to the full path;
// whichever reads a request, the response and the connection's fate are the same. Rows
// on both sides of each edge of what the fast path takes: what real clients send, each
// field the full path gives a meaning to, and the bytes and lines that are refused.
TEST(RequestStream, FastPathRespondsAsTheFullPath) {
    const std::string get = "GET /a HTTP/1.1\r\n";
    // No row states an expected response, since the two paths are only held against each other;
    // what is right is settled by the tests above. A request behind the first shows whether both
    // paths stop at the same byte. In the last two rows the 17 bytes of get, the 9 of host and 7
    // for "X: " and the closing CRLFs leave 8,159 letters for a header of 8,192 bytes, and 8,160
    // for one of 8,193.
    const std::string rows[] = {
        // As clients send them.
        "GET /api/password HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
        "GET /api/password HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: keep-alive\r\n"
        "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: de-DE,de;q=0.9\r\nCookie: a=b; c=\"d e\"\r\n"
        "Sec-Fetch-Mode: navigate\r\nX-Umlaut: \xc3\xa4\r\n\r\n",
        get + host + "\r\n" + get + host + "\r\n" + get + host + "Connection: close\r\n\r\n",
        "\r\n" + get + host + "\r\n",
        // Connection, in every spelling the fast path takes and some it leaves.
        get + host + "Connection: close\r\n\r\n" + get + host + "\r\n",
        get + host + "connection: CLOSE\r\n\r\n",
        get + host + "Connection: \t close \t\r\n\r\n",
        get + host + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
        get + host + "Connection: close, keep-alive\r\n\r\n",
        get + host + "Connection: upgrade\r\nUpgrade: h2c\r\n\r\n",
        get + host + "Connection: ,\r\n\r\n",
        get + host + "Proxy-Connection: close\r\n\r\n" + get + host + "\r\n",
        // The fields that frame a body, or ask for a 100.
        get + host + "Content-Length: 0\r\n\r\n" + get + host + "\r\n",
        get + host + "content-length: 3\r\n\r\nabc" + get + host + "\r\n",
        get + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get + host + "\r\n",
        get + host + "Expect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
        get + host + "Expect: 100-continue\r\n\r\n" + get + host + "\r\n",
        // Host.
        get + "Host:x\r\n\r\n",
        get + "host: x \t\r\n\r\n",
        get + "HOST:\r\n\r\n",
        get + "Host: [::1]:80\r\n\r\n",
        get + "Host: a b\r\n\r\n",
        get + "Host: a.b\r\n\r\n" + get + "Host: a@b\r\n\r\n",
        get + "Host: x\r\nHost: x\r\n\r\n",
        get + "X-Host: x\r\n\r\n",
        get + "\r\n",
        // The request line.
        "HEAD /a HTTP/1.1\r\n" + host + "\r\n" + get + host + "\r\n",
        "OPTIONS * HTTP/1.1\r\n" + host + "\r\n",
        "GET * HTTP/1.1\r\n" + host + "\r\n",
        "get /a HTTP/1.1\r\n" + host + "\r\n",
        "!#$%&'*+-.^_`|~09azAZ /a HTTP/1.1\r\n" + host + "\r\n",
        "G(T /a HTTP/1.1\r\n" + host + "\r\n",
        "CONNECT /a HTTP/1.1\r\n" + host + "\r\n",
        "GET http://x:80/a?q HTTP/1.1\r\n" + host + "\r\n",
        "GET /a/../b/%7e?q HTTP/1.1\r\n" + host + "\r\n",
        "GET /\xc3\xa4\xff HTTP/1.1\r\n" + host + "\r\n",
        "GET /a\x7f HTTP/1.1\r\n" + host + "\r\n",
        "GET  /a HTTP/1.1\r\n" + host + "\r\n",
        "GET /a  HTTP/1.1\r\n" + host + "\r\n",
        "GET /a HTTP/1.1 \r\n" + host + "\r\n",
        "GET /a HTTP/1.0\r\n" + host + "\r\n",
        "GET /a HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n" + get + host + "\r\n",
        "GET /a http/1.1\r\n" + host + "\r\n",
        "GET /a HTTP/1.1\r\n " + host + "\r\n",
        // Field lines.
        get + host + "X-Empty:\r\nX-Blank: \t \r\n\r\n",
        get + host + "!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n",
        get + host + "X(: v\r\n\r\n",
        get + host + ": v\r\n\r\n",
        get + host + "X v\r\n\r\n",
        get + host + "X: a\r\n b\r\n\r\n",
        get + host + "X: a\r\n\r\n\tGET",
        get + host + "X: a\x7f\r\n\r\n",
        get + host + "X: a\x80\xff\r\n\r\n",
        get + host + std::string("X: a\0\r\n\r\n", 8),
        get + host + "X: a\rb\r\n\r\n",
        get + host + "X: a\n\r\n",
        get + host + "\n",
        get + host + "\r\r\n",
        // The limit, met and passed by one byte.
        get + host + "X: " + std::string(8192 - get.size() - host.size() - 7, 'a') + "\r\n\r\n",
        get + host + "X: " + std::string(8193 - get.size() - host.size() - 7, 'a') + "\r\n\r\n",
    };
    // Runs one input through both parsers, uncut, so that the fast path has the whole header in
    // front of it.
    auto same = [](const std::string& input, const char* why) {
        Conversation fast = converse(input);
        // The only difference from the run before is the parsing argument, whose default in
        // converse is the fast path.
        Conversation full = converse(input, {}, http::Parsing::full);
        EXPECT_EQ(fast.output, full.output) << why << ": " << input;
        EXPECT_EQ(fast.finished, full.finished) << why << ": " << input;
        EXPECT_EQ(fast.carried, full.carried) << why << ": " << input;
    };
    for (const std::string& row : rows)
        same(row, "row");
    // Targets and values are read eight bytes at a time: each byte that matters, at each
    // place in the first words.
    for (char odd : {'\t', ' ', '\x1f', '\x7f', '\0', '\x80', '\xff', '\r', '\n'})
        for (std::size_t at = 0; at < 18; ++at) {
            // Eighteen places cover two whole words and the start of a third, so the odd byte
            // meets each position within a word, wherever the words begin. The odd bytes sit at
            // the edges of what is allowed: 0x1f just below the blank, 0x7f just above the visible
            // characters, 0x80 and 0xff with the top bit set.
            std::string bytes(18, 'a');
            bytes[at] = odd;
            same("GET /" + bytes + " HTTP/1.1\r\n" + host + "\r\n", "odd byte in the target");
            same(get + host + "X: " + bytes + "\r\n\r\n", "odd byte in a value");
        }
    // The rows' statuses are not looked at here; only a difference between the paths fails.
    for (const Refused& r : refusals)
        same(r.input, r.why);
}

// The limits as the README states them, in bytes, not in terms of the code's own
// constants: raising a constant must fail here.
TEST(RequestStream, HoldsTheDocumentedLimits) {
    // The fixed start takes 28 bytes and the two CRLFs at the end 4, so 8,192 in total leaves
    // 8,160 letters. A total under 32 would make the count wrap around.
    auto headerOf = [](std::size_t total) { // a header block of exactly this many bytes
        std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
        return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // 14 is "GET /" with 5 bytes and " HTTP/1.1" with 9: a length of 8,193 is reached with 8,179
    // letters.
    auto requestLineOf = [](std::size_t length) { // without its CRLF
        return "GET /" + std::string(length - 14, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    auto bodyOf = [](std::size_t length) {
        return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n" + std::string(length, 'b');
    };
    auto chunkedBodyOf = [](std::size_t length) { // in two chunks, the limit judged on both
        // 1,048,577 is split into 524,288 and 524,289, both well inside the limit, so only the
        // running sum can refuse it. A length under 2 would make the first chunk empty, and a
        // chunk of size 0 ends the body.
        std::size_t first = length / 2;
        auto chunk = [](std::size_t size) {
            // Sixteen hexadecimal digits, CRLF and the closing NUL need 19 bytes at most for a
            // 64-bit size.
            char line[32];
            (void)std::snprintf(line, sizeof line, "%zx\r\n", size);
            return line + std::string(size, 'b') + "\r\n";
        };
        return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first) +
               chunk(length - first) + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string input;
        const char* status;
    };
    // A limit's pairs stand on both sides of it, so lowering it fails a 200 row and raising it far
    // enough fails the row that must be refused.
    const Case cases[] = {
        {"header of 8,192 bytes", headerOf(8192), "200"},
        {"header of 9,000 bytes", headerOf(9000), "431"},
        {"request line of 8,193 bytes", requestLineOf(8193), "414"},
        {"body of 1 MiB", bodyOf(1024 * 1024), "200"},
        {"body of 1 MiB + 1", bodyOf(1024 * 1024 + 1), "413"},
        {"chunked body of 1 MiB", chunkedBodyOf(1024 * 1024), "200"},
        {"chunked body of 1 MiB + 1", chunkedBodyOf(1024 * 1024 + 1), "413"},
    };
    for (const Case& c : cases) {
        Conversation e = converse(c.input);
        ASSERT_GE(e.output.size(), 12u) << c.name;
        EXPECT_EQ(statusOf(e.output), c.status) << c.name;
    }
}

TEST(RequestStream, WaitsForTheRestOfAnIncompleteRequest) {
    // The inputs break off after a header line, within the method, between CR and LF, within a
    // sized body and within a chunk size. None of them breaks a rule so far, so nothing may be
    // decided yet.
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
    // Held directly, because converse goes on feeding after a stop, and the stop itself is what is
    // looked at here.
    http::RequestStream stream(routes);
    std::string out;
    auto [used, stop] = stream.feed(input, out);
    EXPECT_EQ(stop, http::Stop::highWater);
    EXPECT_LT(used, input.size());
    // The mark is checked between responses, not within one: the response that reaches it is still
    // written whole, so the output may pass the mark, here by less than 1,024 bytes.
    EXPECT_GE(out.size(), http::outputHighWater);
    EXPECT_LT(out.size(), http::outputHighWater + 1024);
    // Only whole requests are counted as used, so the caller can go on at input + used and meet a
    // request line there.
    EXPECT_EQ(used % one.size(), 0u);

    std::string all;
    for (int i = 0; i < 5000; ++i)
        all += ok("/");
    // The same input fed to its end: each of the 5,000 requests gets its response once, with none
    // lost or repeated at a stop.
    EXPECT_EQ(converse(input).output, all);
}

// A client that took only part of a feed's output keeps the response it is in the
// middle of; the ones after it are dropped and their requests fed again, and they come
// out the same, a refusal among them included. Cut before, inside and at the end of a
// response.
TEST(RequestStream, KeepsUpToTheResponseTheClientTookPartOfAndFeedsTheRestAgain) {
    std::string a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    // Two Host fields make this one a refusal, which ends the stream. Dropping its response must
    // therefore undo that end as well.
    std::string bad = "GET /c HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n";
    std::string input = a + b + bad;
    http::RequestStream first(routes);
    std::string all;
    std::vector<http::Boundary> ends;
    // An uncut run for reference. ends gets one entry per response, the refusal's included, with
    // the offsets in input and output at which that exchange is over.
    http::Fed fed = first.feed(input, all, &ends);
    ASSERT_EQ(fed.stop, http::Stop::finished);
    ASSERT_EQ(ends.size(), 3u);
    // Both offsets count from the start of the feed: each request has 28 bytes, so the first ends
    // at 28 and the second at 56.
    EXPECT_EQ(ends[0].input, a.size());
    EXPECT_EQ(ends[1].input, a.size() + b.size());

    struct Case {
        std::size_t sent;
        std::size_t keptResponses; // of the three
    };
    // The last response kept is the first one whose end is not below the bytes sent. Exactly
    // ends[0].output sent still keeps one, a byte more has begun the second and keeps two. With
    // nothing sent, the first is kept all the same.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{ends[0].output, 1}, Case{ends[0].output + 1, 2},
                   Case{ends[1].output, 2}, Case{ends[1].output + 1, 3}}) {
        // A new stream for each case, since cutAt puts the stream back to an earlier state.
        http::RequestStream stream(routes);
        std::string out;
        std::vector<http::Boundary> cutEnds;
        stream.feed(input, out, &cutEnds);
        http::Cut cut = stream.cutAt(c.sent, cutEnds);
        // The offsets come from the other stream's run. They can be compared because a Date has
        // the same length whatever the time.
        EXPECT_EQ(cut.untakenEnd, ends[c.keptResponses - 1].output) << c.sent;
        // With the third response begun, no request is left to feed again, and the refusal stands.
        if (c.keptResponses == 3) {
            EXPECT_FALSE(cut.feedAgainFrom) << c.sent;
            EXPECT_TRUE(stream.refused()) << c.sent;
            continue;
        }
        // Fatal, as the value is read in the next line.
        ASSERT_TRUE(cut.feedAgainFrom) << c.sent;
        EXPECT_EQ(*cut.feedAgainFrom, ends[c.keptResponses - 1].input) << c.sent;
        // The stream stands before the dropped requests again, not finished by them.
        EXPECT_FALSE(stream.finished()) << c.sent;
        std::string again;
        // The offset counts from the start of the input that was fed, so the same input has to be
        // at hand still when the cut is made.
        http::Fed refed = stream.feed(std::string_view(input).substr(*cut.feedAgainFrom), again);
        EXPECT_EQ(refed.stop, http::Stop::finished) << c.sent;
        EXPECT_TRUE(stream.refused()) << c.sent;
        static const std::regex date("Date: [^\r]*\r\n");
        // What was kept, followed by what the second feed wrote, must read like the uncut run;
        // only the dates may differ, as the runs may fall into different seconds.
        EXPECT_EQ(std::regex_replace(out.substr(0, cut.untakenEnd) + again, date, ""),
                  std::regex_replace(all, date, ""))
            << c.sent;
    }
}

// A refusal from outside a feed (a deadline, say) follows the same rule for HEAD as the
// feed's own: once the request line says HEAD, the body is left out.
TEST(RequestStream, ARefusalFromOutsideAFeedLeavesTheBodyOutForHead) {
    struct Case {
        std::string_view soFar;
        bool body;
    };
    // "HEA" could still become another method, and with no input nothing is known at all; both get
    // the body. Only a complete HEAD leaves it out.
    for (Case c : {Case{"", true}, Case{"GET / HTTP/1.1\r\nHo", true},
                   Case{"HEAD / HTTP/1.1\r\nHo", false}, Case{"HEA", true}}) {
        http::RequestStream stream(routes);
        std::string out;
        stream.feed(c.soFar, out);
        // The request is still incomplete, so the bytes written afterwards come from refuse alone.
        ASSERT_TRUE(out.empty()) << c.soFar;
        // The same bytes are handed over again, because the stream has not taken an unfinished
        // header and the method can only be read from them.
        stream.refuse(http::Status::badRequest, c.soFar, out);
        EXPECT_TRUE(stream.finished() && stream.refused()) << c.soFar;
        EXPECT_EQ(statusOf(out), "400") << c.soFar;
        EXPECT_EQ(out.ends_with("\r\n\r\nUngültige Anfrage\n"), c.body) << c.soFar;
    }
    // With the header in and the body still coming, the request's own method counts.
    http::RequestStream stream(routes);
    std::string out;
    // The header is complete but none of its 10 body bytes are in, which leaves the stream waiting
    // inside the body.
    std::string_view header = "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
    stream.feed(header, out);
    ASSERT_TRUE(stream.inBody());
    // No input is passed this time: the header has been consumed, so the method can only come from
    // what the stream kept of it.
    stream.refuse(http::Status::badRequest, "", out);
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

// A body of as many bytes as the target's number says ("/n"): a handler written to go
// past the room a response has.
void sizedHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    // "/100" gives 100 letters. The target needs digits right behind the slash, as stoul throws
    // when it finds none.
    response.setBody(std::string(std::stoul(std::string(request.target.substr(1))), 'b'));
}

// A response has maxResponseBytes of room, header and body: one that fills it exactly
// goes out, one byte more goes out as a 500 in its place (HEAD alike, so that its
// header says what GET would get), the connection closing after it in order; never a
// response past its room, so that a reader's buffer above the high water holds it.
TEST(RequestStream, AResponsePastItsRoomIsA500InItsPlace) {
    const http::Route sized[] = {{"/", sizedHandler}};
    // A new stream for each call, so that no refusal carries over into the next input. The results
    // come back by value and outlive it.
    auto feed = [&](std::string_view input) {
        http::RequestStream stream(sized);
        std::string out;
        http::Fed fed = stream.feed(input, out);
        return std::tuple{out, fed.stop, stream.refused()};
    };
    auto get = [](std::size_t bytes, std::string_view method = "GET") {
        return std::string(method) + " /" + std::to_string(bytes) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    // The header of a body with as many digits in its length as the room has.
    const std::size_t header = std::get<0>(feed(get(10'000))).size() - 10'000;
    // The measured header belongs to a five-digit length. Should the largest body that fits need
    // another number of digits, its header would differ by that much and the exact size below
    // would fail.
    const std::size_t fits = http::maxResponseBytes - header;
    auto [whole, wholeStop, wholeRefused] = feed(get(fits));
    EXPECT_EQ(statusOf(whole), "200");
    EXPECT_EQ(whole.size(), http::maxResponseBytes);
    // A response that just fits is an ordinary one: the stream stays open and asks for more input.
    EXPECT_EQ(wholeStop, http::Stop::wantsMore);
    for (std::string_view method : {"GET", "HEAD"}) {
        // After one that fits, pipelined: that one goes out as it is.
        std::string input = get(100) + get(fits + 1, method) + get(100);
        // Three requests in one feed: the first fits, the second is one byte too large, and the
        // third must stay without a response.
        auto [out, stop, refused] = feed(input);
        // Searching from offset 1 passes over the status line at the start of the output and finds
        // the second response's.
        std::size_t second = out.find("HTTP/1.1", 1);
        ASSERT_NE(second, std::string::npos) << out;
        EXPECT_EQ(statusOf(out), "200") << method;
        EXPECT_EQ(out.substr(second, 12), "HTTP/1.1 500") << method;
        // For HEAD the output ends with the header, whose last field announces the close; for GET
        // the error text follows, so the same check must fail there.
        EXPECT_EQ(out.ends_with("Connection: close\r\n\r\n"), method == "HEAD") << method;
        EXPECT_EQ(out.ends_with("Antwort zu groß\n"), method == "GET") << method;
        EXPECT_EQ(out.find("HTTP/1.1", second + 1), std::string::npos) << "nothing after it";
        EXPECT_EQ(stop, http::Stop::finished) << method;
        EXPECT_TRUE(refused) << method << ": the rest of what the client sends is drained";
    }
}

} // namespace
