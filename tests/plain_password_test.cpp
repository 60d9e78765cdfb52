#include "http/request_stream.hpp"
#include "pages/plain_password.hpp"
#include "password/password.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const http::Route routes[] = {{"/api/password", passwordHandler}};

// The response as a client reads it: through the stream, as the server serves it.
std::string served(std::string_view request) {
    http::RequestStream stream(routes);
    std::string out;
    stream.feed(request, out);
    return out;
}

std::string_view bodyOf(std::string_view response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : response.substr(end + 4);
}

// A script takes the body as it is: exactly one password, nothing around it, labelled so
// that no client sniffs it, and never stored by a cache on the way.
TEST(PlainPassword, IsTheBareBodyLabelledAndNeverStored) {
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        std::string response = served("GET /api/password HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        EXPECT_NE(response.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"),
                  std::string::npos)
            << response;
        EXPECT_NE(response.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << response;
        EXPECT_NE(response.find("\r\nContent-Length: 32\r\n"), std::string::npos) << response;
        std::string_view body = bodyOf(response);
        ASSERT_EQ(body.size(), passwordLength) << response;
        EXPECT_EQ(body.find_first_not_of(passwordAlphabet), std::string_view::npos) << body;
        seen.emplace(body);
    }
    EXPECT_EQ(seen.size(), 2u) << "the same password twice";
}

// HEAD gets the same header and no body: its password is drawn and wiped unsent.
TEST(PlainPassword, HeadGetsTheHeaderAlone) {
    std::string response = served("HEAD /api/password HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_NE(response.find("\r\nContent-Length: 32\r\n"), std::string::npos) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n")) << response;
}

} // namespace
