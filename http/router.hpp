#pragma once

#include "http/message.hpp"

#include <span>
#include <string>
#include <string_view>

namespace http {

// A path with nothing to decode and nothing to clean: no escape, no doubled slash, no
// "." or ".." segment. One pass, looking past a slash only at the bytes that decide.
constexpr bool isPlainPath(std::string_view path) {
    std::size_t n = path.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (path[i] == '%') return false;
        if (path[i] != '/' || i + 1 == n) continue;
        // The end of the path counts as a slash: "/." and "/.." end a path as a segment.
        auto at = [&](std::size_t j) { return j < n ? path[j] : '/'; };
        if (path[i + 1] == '/') return false;
        if (path[i + 1] == '.' && (at(i + 2) == '/' || (at(i + 2) == '.' && at(i + 3) == '/')))
            return false;
    }
    return true;
}

// A pattern ending in "/" matches its whole subtree, so "/" alone catches every path
// that no other entry takes; any other pattern matches only exactly, letter case included.
struct Route {
    std::string_view pattern;
    Handler handler;
    // A target equal to the pattern leads to this route as it is, with none of the
    // router's work: a plain path without a query. Worked out where the table is made.
    bool plain = pattern.starts_with('/') && pattern.find('?') == std::string_view::npos &&
                 isPlainPath(pattern);
};

using RouteTable = std::span<const Route>;

// Where a request target leads: a handler (ok), a redirect to the clean form of its
// path (movedPermanently, with location), no route (notFound), or a target that is
// neither a valid origin-form nor an absolute URI (badRequest).
struct Destination {
    Status status;
    Handler handler;
    std::string location;
};

Destination route(RouteTable routes, std::string_view target);

// "/a//b/./c/.." -> "/a/b"; keeps a trailing slash, never leaves the root.
std::string cleanedPath(std::string_view path);

} // namespace http
