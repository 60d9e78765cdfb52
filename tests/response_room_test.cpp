// The room a response has (maxResponseBytes) holds every response the service itself
// makes: the largest of each route, and the longest redirect a header within its limit
// can ask for. A room made smaller than them, or a page grown past it, fails here, not
// as a 500 in production.

#include "http/limits.hpp"
#include "http/request_stream.hpp"
#include "pages/generator_page.hpp"
#include "pages/help_page.hpp"
#include "pages/plain_password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const http::Route routes[] = {
    {"/", webHandler}, {"/api/password", passwordHandler}, {"/help", helpHandler}};

// The request of exactly maxHeaderBytes for `target` followed by as many bytes as fit.
std::string longestRequestFor(std::string_view target, char fill) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    request.insert(4 + target.size(), http::maxHeaderBytes - request.size(), fill);
    return request;
}

TEST(ResponseRoom, HoldsTheServicesOwnLargestResponses) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "200"},
        {"the help page", "GET /help HTTP/1.1\r\nHost: a\r\n\r\n", "200"},
        {"a password", "GET /api/password HTTP/1.1\r\nHost: a\r\n\r\n", "200"},
        // Each byte escaped as three in the Location, the most a target can grow.
        {"the longest redirect", longestRequestFor("//", '\x80'), "301"},
    };
    for (const Case& c : cases) {
        ASSERT_LE(c.request.size(), http::maxHeaderBytes) << c.name;
        http::RequestStream stream(routes);
        std::string out;
        stream.feed(c.request, out);
        EXPECT_EQ(out.substr(9, 3), c.status) << c.name;
        EXPECT_LE(out.size(), http::maxResponseBytes) << c.name;
        EXPECT_FALSE(stream.finished()) << c.name;
    }
}

} // namespace
