#pragma once

#include "http/message.hpp"

#include <span>
#include <string>
#include <string_view>

namespace http {

// A pattern ending in "/" matches its whole subtree, so "/" alone catches every path
// that no other entry takes; any other pattern matches only exactly, letter case included.
struct Route {
    std::string_view pattern;
    Handler handler;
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
