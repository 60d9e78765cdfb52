/*
 * Checks the exact bytes the response writers put into a caller's string against text spelled out
 * in the tests, so field order, line ends and blank lines count as much as the values. A
 * response's Date changes from second to second, so one pattern both checks its shape and cuts it
 * out before the comparison. The body tests fill the span that shortBody returns, then look at
 * what the response shows as its body, what is sent and what stays in memory.
 */
#include "http/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <regex>
#include <span>
#include <string>

namespace {

// Checks the shape only: a weekday that does not fit the date, or an hour of 99, would still
// match. The closing \r\n belongs to the match, so that cutting the field out takes its whole line
// and leaves no blank line, which would read as the end of the header.
const std::regex dateField("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                           "\\d\\d:\\d\\d:\\d\\d GMT\r\n");

// A Date of the wrong shape is not matched and stays in, so the comparison that follows fails on
// it. A missing Date goes unnoticed here.
std::string withoutDate(const std::string& output) {
    return std::regex_replace(output, dateField, "");
}

// On every response, whatever it is: no content sniffing, no referrer.
const std::string everyResponse =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

// With neither a type nor a body set, there is no Content-Type line, but the length is still
// given, as 0: without it a client on a kept connection could not tell where the response ends.
TEST(WriteResponse, GivesTheLengthAndDatesTheResponse) {
    http::Response response;
    response.status = http::Status::movedPermanently;
    std::string out;
    EXPECT_TRUE(http::writeResponse(out, response,
                                    {.persistence = http::Persistence::keepAlive,
                                     .headRequest = http::HeadRequest::no,
                                     .location = "/help"}));
    // Needed besides the comparison below, which would pass just the same if no Date had been
    // written.
    EXPECT_TRUE(std::regex_search(out, dateField)) << out;
    EXPECT_EQ(withoutDate(out), "HTTP/1.1 301 Moved Permanently\r\n" + everyResponse +
                                    "Location: /help\r\nContent-Length: 0\r\n\r\n");
}

// HTTP/1.1 connections persist unless a side says otherwise, so keepAlive adds no field. An
// HTTP/1.0 client expects the connection to end and has to be told that it stays.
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
        EXPECT_TRUE(http::writeResponse(
            out, response,
            {.persistence = c.persistence, .headRequest = http::HeadRequest::no, .location = {}}));
        EXPECT_EQ(withoutDate(out),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + everyResponse +
                      "Content-Length: 3\r\n" + c.field + "\r\nabc");
    }
}

// A thread's header is kept from one response to the next and written again while all
// it is made of is the same: each row differs from the one before in one thing only
// (two of them in the letters alone), and each gets its own header.
TEST(WriteResponse, WritesTheHeaderAgainWhenAnyPartOfItDiffers) {
    // The views point to literals and to the strings declared below, which outlive the rows;
    // expected is built by concatenation and so owns its text.
    struct Row {
        const char* what;
        http::Status status;
        std::string_view contentType, cacheControl, policy, body;
        http::Persistence persistence;
        http::HeadRequest head;
        std::string_view location;
        std::string expected; // without Date
    };
    // The header lines between the status line and the end of the header, for a response with both
    // a type and a caching rule. It leaves out the closing blank line, so that a row can still add
    // its Connection field; extra takes the policy's two lines, which come before those of
    // everyResponse.
    auto fields = [](std::string_view type, std::string_view cache, std::size_t length,
                     std::string_view extra = "") {
        return "Content-Type: " + std::string(type) + "\r\nCache-Control: " + std::string(cache) +
               "\r\n" + std::string(extra) + everyResponse +
               "Content-Length: " + std::to_string(length) + "\r\n";
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string plain = "text/plain; charset=utf-8";
    const std::string upper = "text/plain; charset=UTF-8";
    using P = http::Persistence;
    using H = http::HeadRequest;
    // The order of the rows is part of the test, as each is written right after the one above it.
    // "the same again" keeps the length at 3 and changes only the bytes, so a kept body would show
    // as abc instead of xyz; "longer body" then moves the length from 3 to 4. The HEAD row still
    // expects a length of 4 with no body after it. The last row returns to values used before, but
    // not in the row just above.
    const Row rows[] = {
        {"first", http::Status::ok, plain, "no-store", "", "abc", P::keepAlive, H::no, "",
         ok + fields(plain, "no-store", 3) + "\r\nabc"},
        {"the same again", http::Status::ok, plain, "no-store", "", "xyz", P::keepAlive, H::no, "",
         ok + fields(plain, "no-store", 3) + "\r\nxyz"},
        {"longer body", http::Status::ok, plain, "no-store", "", "abcd", P::keepAlive, H::no, "",
         ok + fields(plain, "no-store", 4) + "\r\nabcd"},
        {"type in other letters", http::Status::ok, upper, "no-store", "", "abcd", P::keepAlive,
         H::no, "", ok + fields(upper, "no-store", 4) + "\r\nabcd"},
        {"caching in other letters", http::Status::ok, upper, "No-Store", "", "abcd", P::keepAlive,
         H::no, "", ok + fields(upper, "No-Store", 4) + "\r\nabcd"},
        {"a policy", http::Status::ok, upper, "No-Store", "default-src 'none'", "abcd",
         P::keepAlive, H::no, "",
         ok +
             fields(upper, "No-Store", 4,
                    "Content-Security-Policy: default-src 'none'\r\nX-Frame-Options: DENY\r\n") +
             "\r\nabcd"},
        {"no policy", http::Status::ok, upper, "No-Store", "", "abcd", P::keepAlive, H::no, "",
         ok + fields(upper, "No-Store", 4) + "\r\nabcd"},
        {"another status", http::Status::notFound, upper, "No-Store", "", "abcd", P::keepAlive,
         H::no, "", "HTTP/1.1 404 Not Found\r\n" + fields(upper, "No-Store", 4) + "\r\nabcd"},
        {"closing", http::Status::notFound, upper, "No-Store", "", "abcd", P::close, H::no, "",
         "HTTP/1.1 404 Not Found\r\n" + fields(upper, "No-Store", 4) +
             "Connection: close\r\n\r\nabcd"},
        {"HEAD", http::Status::notFound, upper, "No-Store", "", "abcd", P::close, H::yes, "",
         "HTTP/1.1 404 Not Found\r\n" + fields(upper, "No-Store", 4) + "Connection: close\r\n\r\n"},
        {"a redirect", http::Status::movedPermanently, "", "", "", "", P::keepAlive, H::no, "/a",
         "HTTP/1.1 301 Moved Permanently\r\n" + everyResponse +
             "Location: /a\r\nContent-Length: 0\r\n\r\n"},
        {"another redirect", http::Status::movedPermanently, "", "", "", "", P::keepAlive, H::no,
         "/b",
         "HTTP/1.1 301 Moved Permanently\r\n" + everyResponse +
             "Location: /b\r\nContent-Length: 0\r\n\r\n"},
        {"the first again", http::Status::ok, plain, "no-store", "", "abc", P::keepAlive, H::no, "",
         ok + fields(plain, "no-store", 3) + "\r\nabc"},
    };
    for (const Row& row : rows) {
        http::Response response;
        response.status = row.status;
        response.contentType = row.contentType;
        response.cacheControl = row.cacheControl;
        response.contentSecurityPolicy = row.policy;
        response.body = row.body;
        // Text already in the string must stay in front: the writer appends and never starts the
        // string afresh.
        std::string out = "before";
        EXPECT_TRUE(http::writeResponse(
            out, response,
            {.persistence = row.persistence, .headRequest = row.head, .location = row.location}));
        EXPECT_EQ(withoutDate(out), "before" + row.expected) << row.what;
    }
}

// A body made in the response itself goes out as it was written, and no byte of it
// outlives the response: not after a shorter body was written over it either. The
// response lives in storage of the test's own, which is looked at once it is destroyed.
TEST(ResponseShortBody, GoesOutAsWrittenAndIsWipedWithTheResponse) {
    const std::string secret = "Zq8tXr2mLw9vKb4nPc7sHd1fGj6yMa3e";
    // Memory that outlasts the object: the destructor can run while the bytes stay readable, which
    // a plain local response would not allow. The alignment is what placement new requires.
    alignas(http::Response) unsigned char storage[sizeof(http::Response)];
    auto* response = new (storage) http::Response;
    std::span<char> room = response->shortBody(secret.size());
    std::copy(secret.begin(), secret.end(), room.begin());
    std::string out;
    EXPECT_TRUE(http::writeResponse(out, *response, {}));
    // The match at the very end shows that the body follows the blank line directly, that nothing
    // comes after it, and that the default options send a body.
    EXPECT_TRUE(out.ends_with("Content-Length: 32\r\n\r\n" + secret)) << out;

    // Two bytes replace only the start of the 32, leaving 30 that body no longer covers. A wipe
    // going by the current body's length would miss them.
    std::span<char> shorter = response->shortBody(2);
    std::copy_n("ok", 2, shorter.begin());
    EXPECT_EQ(response->body, "ok");
    // Placement new has no matching delete, so the destructor is called by hand, once; response
    // must not be used after it.
    response->~Response();
    std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
    // Searches for each run of four characters, from offset 0 to 28. Looking for the whole text
    // would prove nothing, since its first two bytes have been overwritten anyway.
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at)
        EXPECT_EQ(left.find(secret.substr(at, 4)), std::string_view::npos) << at;
}

// The room is 64 bytes: a handler that asks for more gets no room past its end but a
// body allocated as setBody's, whole.
TEST(ResponseShortBody, PastTheRoomIsAllocated) {
    // The largest size that fits, the first that does not, and one far beyond.
    for (std::size_t size : {64, 65, 1000}) {
        http::Response response;
        std::span<char> body = response.shortBody(size);
        ASSERT_EQ(body.size(), size);
        std::fill(body.begin(), body.end(), 'x');
        // The bytes were written after shortBody returned, so body has to show the same memory as
        // the span, over its full length.
        EXPECT_EQ(response.body, std::string(size, 'x'));
    }
}

// Every refusal goes out with its own status line, its German text as a UTF-8 body
// (browsers show the text as it is), and the end of the connection; to HEAD without
// the body. Written out here, not taken from the table under test; a refusal added to
// the table without its line here fails.
TEST(WriteRefusal, EveryRefusalHasItsStatusLineAndItsText) {
    // The status is the program's own value, not the number sent: two of the cases below both go
    // out as 501 and differ only in their text.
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
        {http::Status::responseTooLarge, "HTTP/1.1 500 Internal Server Error", "Antwort zu groß\n"},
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
        // The length counts bytes, not letters: "Anfrage zu groß" and its newline are 16
        // characters but 17 bytes, as ß takes two in UTF-8. HEAD is held to this same header, so
        // it announces the length of the text it leaves out.
        std::string expected = c.line + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                               everyResponse + "Content-Length: " + std::to_string(c.text.size()) +
                               "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(withoutDate(out), expected + c.text);
        out.clear();
        http::writeRefusal(out, c.status, http::HeadRequest::yes);
        EXPECT_EQ(withoutDate(out), expected) << "HEAD";
    }
    // Works both ways: a refusal in the table that is not listed above fails, and so does a listed
    // status that the table holds but isRefusal denies.
    for (const http::StatusRow& row : http::statusTable) {
        bool listed = std::any_of(std::begin(cases), std::end(cases),
                                  [&](const Case& c) { return c.status == row.status; });
        EXPECT_EQ(listed, http::isRefusal(row.status)) << row.line;
    }
}

// Compared without cutting anything out, so a Date or one of the fields of everyResponse would
// fail it. The blank line ends the interim response; the final one follows with a status line of
// its own.
TEST(WriteContinue, IsAnInterimStatusWithNothingElse) {
    std::string out;
    http::writeContinue(out);
    EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
}

} // namespace
