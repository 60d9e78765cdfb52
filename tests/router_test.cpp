#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

void rootHandler(http::Response&, const http::Request&) {}
void apiHandler(http::Response&, const http::Request&) {}
void helpHandler(http::Response&, const http::Request&) {}

const http::Route routes[] = {
    {"/", rootHandler},
    {"/api/password", apiHandler},
    {"/help", helpHandler},
};

TEST(Route, MatchesExactPathsAndFallsBackToTheRoot) {
    struct Case {
        const char* target;
        http::Handler handler;
    };
    const Case cases[] = {
        {"/", rootHandler},
        {"/api/password", apiHandler},
        {"/api/password?length=8", apiHandler},
        {"/api/password?", apiHandler},
        {"/help", helpHandler},
        {"/api/password/", rootHandler},
        {"/API/password", rootHandler},
        {"/api/passwordx", rootHandler},
        {"/help/", rootHandler},
        {"/xyz", rootHandler},
        {"/%61pi/password", apiHandler}, // matched on the decoded path
        {"/%68%65%6c%70", helpHandler},  // hex digits in either case
        {"/%68%65%6C%70", helpHandler},
        {"http://example.com/help", helpHandler},
        {"http://example.com", rootHandler},
        {"HTTP://example.com:8080/help?x", helpHandler},
        // Any scheme (RFC 3986 section 3.1): a letter, then letters, digits, "+", "-", ".".
        {"A+b-c.9://example.com/help", helpHandler},
        // As browsers send them: the query is anything, the path is taken literally.
        {"/?utm=a|b", rootHandler},
        {"/help?q=[1]{2}^`\\\"x\"|\xc3\xa4", helpHandler},
        {"/a|b[c]{d}^`\\\"", rootHandler},
        {"/\xc3\xa4\xe2\x82\xac", rootHandler},
        {"/100%", rootHandler},
        {"/%zz/%4", rootHandler},
        {"/#frag", rootHandler},
    };
    for (const Case& c : cases) {
        http::Destination d = http::route(routes, c.target);
        EXPECT_EQ(d.status, http::Status::ok) << c.target;
        EXPECT_EQ(d.handler, c.handler) << c.target;
        EXPECT_EQ(d.location, "") << c.target;
    }
}

// Target -> Location. Every Location is the cleaned path itself, the root included.
struct Redirect {
    const char* target;
    const char* location;
};
const Redirect redirects[] = {
    {"/..", "/"},
    {"/./", "/"},
    {"//", "/"},
    {"/.", "/"},
    {"/a/b/../../..", "/"},
    {"http://host/..", "/"},
    {"//?a=1", "/?a=1"},
    {"//api/password", "/api/password"},
    {"/api//password?x=1", "/api/password?x=1"},
    {"/./help", "/help"},
    {"/a/../help", "/help"},
    {"/../../help", "/help"},
    {"/help/.", "/help/"},
    {"/a/b/..", "/a/"},
    {"/a%2F..%2Fhelp", "/help"},
    {"/%2e%2e/help", "/help"},
    // Nothing a browser could read as another host, and nothing that breaks a header.
    {"/.//evil.example", "/evil.example"},
    {"//evil.example/", "/evil.example/"},
    {"/./%5Cevil.example", "/%5Cevil.example"},
    {"/./\\evil.example", "/%5Cevil.example"},
    {"/.%2F%2Fevil.example", "/evil.example"},
    {"/./a%20b%22%3C", "/a%20b%22%3C"},
    {"/./%0D%0ASet-Cookie:x", "/%0D%0ASet-Cookie:x"},
    // What browsers send unencoded goes out encoded; a lone percent sign is one.
    {"//azAZ09-._~!$&'()*+,;=:@", "/azAZ09-._~!$&'()*+,;=:@"}, // every path character as it is
    {"//a|b?c=d|e", "/a%7Cb?c=d%7Ce"},
    {"//\xc3\xa4?\xc3\xa4", "/%C3%A4?%C3%A4"},
    {"//100%?x=%zz%41", "/100%25?x=%25zz%41"},
    // A query far longer than the path.
    {"//?q=0123456789abcdef0123456789abcdef", "/?q=0123456789abcdef0123456789abcdef"},
};

TEST(Route, RedirectsUncleanPathsToTheCleanPath) {
    for (const Redirect& r : redirects) {
        http::Destination d = http::route(routes, r.target);
        EXPECT_EQ(d.status, http::Status::movedPermanently) << r.target;
        EXPECT_EQ(d.location, r.location) << r.target;
    }
}

// A client that follows a Location as written gets a response at once, never another
// redirect: no loop, whatever the client.
TEST(Route, EveryLocationLeadsStraightToAResponse) {
    for (const Redirect& r : redirects) {
        std::string location = http::route(routes, r.target).location;
        http::Destination next = http::route(routes, location);
        EXPECT_EQ(next.status, http::Status::ok)
            << r.target << " -> " << location << " -> " << next.location;
    }
}

TEST(Route, RejectsTargetsThatAreNoPath) {
    for (const char* target : {"", "*", "help", "mailto:x@y", "http:/x", "http://a b/", "://x/",
                               "9http://x/", "h_p://x/"}) {
        http::Destination d = http::route(routes, target);
        EXPECT_EQ(d.status, http::Status::badRequest) << target;
        EXPECT_EQ(d.handler, nullptr) << target;
    }
}

TEST(Route, WithoutACatchAllAnUnknownPathHasNoRoute) {
    const http::Route only[] = {{"/help", helpHandler}};
    EXPECT_EQ(http::route(only, "/xyz").status, http::Status::notFound);
    EXPECT_EQ(http::route(only, "/help").handler, helpHandler);
}

// A target equal to a pattern is routed as any other target would be: a pattern that
// is no plain path is not a shortcut past the redirect, the query or the decoding.
TEST(Route, APatternThatIsNoPlainPathIsNoShortcut) {
    const http::Route odd[] =
        {
            {"/", rootHandler},     {"/a/./b", apiHandler}, {"//d", apiHandler},
            {"/q?x", apiHandler},   {"/%61", apiHandler},   {"/plain", helpHandler},
            {"/plain", apiHandler}, // the first of two alike wins
        };
    struct Case {
        const char* target;
        http::Status status;
        http::Handler handler;
        const char* location;
    };
    const Case cases[] = {
        {"/a/./b", http::Status::movedPermanently, nullptr, "/a/b"},
        {"//d", http::Status::movedPermanently, nullptr, "/d"},
        {"/q?x", http::Status::ok, rootHandler, ""},
        {"/%61", http::Status::ok, rootHandler, ""},
        {"/plain", http::Status::ok, helpHandler, ""},
    };
    for (const Case& c : cases) {
        http::Destination d = http::route(odd, c.target);
        EXPECT_EQ(d.status, c.status) << c.target;
        EXPECT_EQ(d.handler, c.handler) << c.target;
        EXPECT_EQ(d.location, c.location) << c.target;
    }
}

TEST(CleanPath, FollowsDotSegmentsAndSlashes) {
    struct Case {
        const char* path;
        const char* clean;
    };
    const Case cases[] = {
        {"/", "/"},         {"//", "/"},          {"/a/", "/a/"},       {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/..", "/"},         {"/a/b/../", "/a/"},
        {"/.", "/"},        {"/a/.b", "/a/.b"},   {"/a/..b", "/a/..b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http::cleanedPath(c.path), c.clean) << c.path;
}

} // namespace
