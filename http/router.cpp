#include "http/router.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

namespace urls = boost::urls;

namespace http {

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string clean;
    clean.reserve(path.size() + 1);
    for (std::string_view segment : segments)
        clean.append("/").append(segment);
    // "/a/" stays a directory and "/a/." or "/a/.." name one too, as they do for a browser.
    bool directory = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
    if (clean.empty() || directory) clean.push_back('/');
    return clean;
}

static Destination invalidTarget() {
    return {400, nullptr, {}};
}

static Handler match(RouteTable routes, std::string_view path) {
    Handler best = nullptr;
    std::size_t bestLength = 0;
    for (const Route& route : routes) {
        if (route.pattern == path) return route.handler;
        if (route.pattern.ends_with('/') && path.starts_with(route.pattern) &&
            route.pattern.size() > bestLength) {
            best = route.handler;
            bestLength = route.pattern.size();
        }
    }
    return best;
}

// A path as clients nearly always send it: nothing to decode, nothing to clean. It is
// matched as it stands, without the copies that decoding and cleaning make.
static bool plainAndClean(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (!plain) return false;
        if (c == '/' && i + 1 < path.size()) {
            std::string_view next = path.substr(i + 1);
            if (next.starts_with('/') || next == "." || next == ".." || next.starts_with("./") ||
                next.starts_with("../"))
                return false;
        }
    }
    return true;
}

Destination route(RouteTable routes, std::string_view target) {
    std::string_view rawPath = target.substr(0, target.find('?'));
    if (plainAndClean(rawPath) && urls::parse_origin_form(target)) {
        Handler handler = match(routes, rawPath);
        return {handler ? 200u : 404u, handler, {}};
    }
    // Origin form is what clients send; absolute form must be accepted too, and only
    // its path and query count, since every host name is served alike.
    auto parsed = target.starts_with('/') ? urls::parse_origin_form(target)
                                          : urls::parse_absolute_uri(target);
    if (!parsed) return invalidTarget();
    urls::url_view url = *parsed;
    std::string path = url.path();
    if (path.empty()) path = "/";
    if (path.front() != '/') return invalidTarget();

    std::string clean = cleanPath(path);
    if (clean != path) {
        // Built from the decoded, cleaned path, so the location is always a path on this
        // server: it starts with a single "/", and every byte outside the path character
        // set (a backslash among them) goes out percent-encoded.
        urls::url location;
        location.set_path(clean);
        if (url.has_query()) location.set_encoded_query(url.encoded_query());
        return {301, nullptr, std::string(location.buffer())};
    }
    Handler handler = match(routes, path);
    return {handler ? 200u : 404u, handler, {}};
}

} // namespace http
