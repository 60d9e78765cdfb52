#include "http/router.hpp"

#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

namespace http {

namespace {

Destination invalidTarget() {
    return {Status::badRequest, nullptr, {}};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool escapeAt(std::string_view s, std::size_t i) {
    return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// "%61" is "a"; a percent sign not followed by two hex digits is just that.
std::string decode(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (escapeAt(path, i)) {
            decoded.push_back(
                static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return decoded;
}

// RFC 3986: what a path segment may carry as it is (pchar without the escapes).
bool pathChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

void appendEscaped(std::string& out, char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

// The Location of a redirect: the decoded, cleaned path with every byte outside the path
// character set (a backslash, a quote, a control, UTF-8) percent-encoded, so that it is
// always one path on this server; the query as it came, with only the bytes a URI may
// not carry encoded.
std::string location(std::string_view cleaned, std::string_view query, bool hasQuery) {
    std::string out;
    out.reserve(cleaned.size() + query.size() + 8);
    for (char c : cleaned) {
        if (c == '/' || pathChar(c))
            out.push_back(c);
        else
            appendEscaped(out, c);
    }
    if (!hasQuery) return out;
    out.push_back('?');
    for (std::size_t i = 0; i < query.size(); ++i) {
        char c = query[i];
        if (c == '/' || c == '?' || pathChar(c) || escapeAt(query, i))
            out.push_back(c);
        else
            appendEscaped(out, c);
    }
    return out;
}

Handler match(RouteTable routes, std::string_view path) {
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

// Absolute form ("http://host:port/path?query") must be accepted; only its path and
// query count, since every host name is served alike. Returns what follows the
// authority, or nothing where the target is no such URI.
std::optional<std::string_view> afterAuthority(std::string_view target) {
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = target.substr(0, colon);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme.front())) return std::nullopt;
    for (char c : scheme)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos) end = rest.size();
    if (!boost::urls::parse_authority(rest.substr(0, end))) return std::nullopt;
    return rest.substr(end);
}

} // namespace

std::string cleanedPath(std::string_view path) {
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

// The framing has already refused controls, spaces and DEL; every other byte may stand
// in a target as browsers send it: the query is anything, and the path is taken
// literally but for valid percent escapes.
Destination route(RouteTable routes, std::string_view target) {
    // The targets clients nearly always send: a registered path as it is. Below, such a
    // target has no query, nothing to decode or clean, and is matched exactly, by the
    // first route with this pattern.
    for (const Route& route : routes)
        if (route.plain && route.pattern == target)
            return {route.handler ? Status::ok : Status::notFound, route.handler, {}};
    std::string_view pathAndQuery = target;
    if (!target.starts_with('/')) {
        auto rest = afterAuthority(target);
        if (!rest) return invalidTarget();
        pathAndQuery = *rest;
    }
    std::size_t question = pathAndQuery.find('?');
    bool hasQuery = question != std::string_view::npos;
    std::string_view rawPath = pathAndQuery.substr(0, question);
    std::string_view query = hasQuery ? pathAndQuery.substr(question + 1) : std::string_view();
    if (rawPath.empty()) rawPath = "/";

    // As clients nearly always send it: nothing to decode, nothing to clean, no copy.
    if (isPlainPath(rawPath)) {
        Handler handler = match(routes, rawPath);
        return {handler ? Status::ok : Status::notFound, handler, {}};
    }
    bool escapes = rawPath.find('%') != std::string_view::npos;
    std::string path = escapes ? decode(rawPath) : std::string(rawPath);
    std::string cleaned = cleanedPath(path);
    if (cleaned != path)
        return {Status::movedPermanently, nullptr, location(cleaned, query, hasQuery)};
    Handler handler = match(routes, path);
    return {handler ? Status::ok : Status::notFound, handler, {}};
}

} // namespace http
