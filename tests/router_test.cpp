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
        {"http://example.com/help", helpHandler},
        {"http://example.com", rootHandler},
    };
    for (const Case& c : cases) {
        http::Destination d = http::route(routes, c.target);
        EXPECT_EQ(d.status, 200u) << c.target;
        EXPECT_EQ(d.handler, c.handler) << c.target;
        EXPECT_EQ(d.location, "") << c.target;
    }
}

TEST(Route, RedirectsUncleanPathsToAPathOnThisServer) {
    struct Case {
        const char* target;
        const char* location;
    };
    const Case cases[] = {
        {"//api/password", "/api/password"},
        {"/api//password?x=1", "/api/password?x=1"},
        {"/./help", "/help"},
        {"/a/../help", "/help"},
        {"/../../help", "/help"},
        {"/help/.", "/help/"},
        {"/a/b/..", "/a/"},
        {"/a%2F..%2Fhelp", "/help"},
        // Nothing a browser could read as another host.
        {"/.//evil.example", "/evil.example"},
        {"//evil.example/", "/evil.example/"},
        {"/./%5Cevil.example", "/%5Cevil.example"},
        {"/.%2F%2Fevil.example", "/evil.example"},
        {"/./a%20b%22%3C", "/a%20b%22%3C"},
        {"/./%0D%0ASet-Cookie:x", "/%0D%0ASet-Cookie:x"},
    };
    for (const Case& c : cases) {
        http::Destination d = http::route(routes, c.target);
        EXPECT_EQ(d.status, 301u) << c.target;
        EXPECT_EQ(d.location, c.location) << c.target;
    }
}

TEST(Route, RejectsTargetsThatAreNoPath) {
    for (const char* target : {"", "*", "help", "/a b", "/#frag", "/%zz", "mailto:x@y"}) {
        http::Destination d = http::route(routes, target);
        EXPECT_EQ(d.status, 400u) << target;
        EXPECT_EQ(d.handler, nullptr) << target;
    }
}

TEST(Route, WithoutACatchAllAnUnknownPathHasNoRoute) {
    const http::Route only[] = {{"/help", helpHandler}};
    EXPECT_EQ(http::route(only, "/xyz").status, 404u);
    EXPECT_EQ(http::route(only, "/help").handler, helpHandler);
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
        EXPECT_EQ(http::cleanPath(c.path), c.clean) << c.path;
}

} // namespace
