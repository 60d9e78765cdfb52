#include "http/header_rules.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>

namespace http {

namespace {

bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// "GET /target HTTP/1.1", as Beast reads it: a method token, a target of visible bytes
// (UTF-8 included), and a version. A well-formed version other than 1.0 and 1.1 gets
// its own status; CONNECT gets its own too, since a 2xx would tell the client a tunnel
// is open.
std::optional<Status> judgeRequestLine(std::string_view line, HeaderFacts& facts) {
    if (line.size() >= 9) {
        std::string_view version = line.substr(line.size() - 9);
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (version.starts_with(" HTTP/") && digit(version[6]) && version[7] == '.' &&
            digit(version[8]) && version != " HTTP/1.0" && version != " HTTP/1.1")
            return Status::versionNotSupported;
    }
    std::size_t blank = line.find(' ');
    std::string_view method = line.substr(0, blank);
    std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    std::size_t second = rest.find(' ');
    std::string_view target = rest.substr(0, second);
    std::string_view version =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    auto visible = [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; };
    if (!token(method) || target.empty() || !std::all_of(target.begin(), target.end(), visible) ||
        (version != "HTTP/1.0" && version != "HTTP/1.1"))
        return Status::badRequest;
    facts.http10 = version == "HTTP/1.0";
    if (method == "CONNECT") return Status::methodNotImplemented;
    return std::nullopt;
}

// "Name: value". Decided by this line alone, given the ones before it: a name that is
// no token, a control byte in the value, a second Content-Length or Host, and
// Transfer-Encoding beside Content-Length or on HTTP/1.0 (RFC 9112 section 6.1).
std::optional<Status> judgeFieldLine(std::string_view line, HeaderFacts& facts) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return Status::badRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    auto control = [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    };
    if (std::any_of(value.begin(), value.end(), control)) return Status::badRequest;
    bool ambiguous = false;
    if (boost::beast::iequals(name, "content-length")) {
        // Beast accepts repeats that agree ("5, 5"); a proxy in front may not have.
        ambiguous = facts.contentLength || value.find(',') != std::string_view::npos ||
                    facts.transferEncoding;
        facts.contentLength = true;
    } else if (boost::beast::iequals(name, "transfer-encoding")) {
        ambiguous = facts.contentLength || facts.http10;
        facts.transferEncoding = true;
    } else if (boost::beast::iequals(name, "host")) {
        ambiguous = facts.host;
        facts.host = true;
    }
    if (ambiguous) return Status::badRequest;
    return std::nullopt;
}

} // namespace

// The header, judged line by line as the lines arrive: a request is refused as soon as
// the line that decides it is complete, without waiting for the header's end, and the
// verdict does not depend on how the bytes were cut. Lines are judged within the limit
// first, so that a bad line there is seen before the limit is reached however the bytes
// come; then the limits, on what has arrived (a CR at the end of the request line so far
// is not counted). Its length once it is complete. Each look goes on from the line the
// last one left unfinished, and within it from the first byte not yet scanned, so that
// a header trickled in costs what it costs whole.
Unit UnitJudge::header(std::string_view rest) {
    if (rest.size() < scanned_) *this = {}; // not the header it was judging
    std::string_view judged = rest.substr(0, maxHeaderBytes);
    std::size_t at = lineStart_;
    bool requestLine = at == 0;
    for (;; requestLine = false) {
        // Obsolete line folding: a line that begins with a blank or a tab continues the
        // one before it.
        if (!requestLine && at < judged.size() && (judged[at] == ' ' || judged[at] == '\t'))
            return {Status::badRequest, 0};
        std::size_t end = std::max<std::size_t>(at, scanned_);
        while (end < judged.size() && judged[end] != '\r' && judged[end] != '\n' &&
               judged[end] != '\0')
            ++end;
        if (end == judged.size() || (judged[end] == '\r' && end + 1 == judged.size())) {
            // The line is not complete yet: the next look goes on from here.
            lineStart_ = static_cast<std::uint16_t>(at);
            scanned_ = static_cast<std::uint16_t>(end);
            break;
        }
        if (judged[end] != '\r' || judged[end + 1] != '\n') return {Status::badRequest, 0};
        std::string_view line = judged.substr(at, end - at);
        at = end + 2;
        if (!requestLine && line.empty()) {
            if (!facts_.http10 && !facts_.host) return {Status::badRequest, 0};
            *this = {};
            return {std::nullopt, at};
        }
        auto refusal = requestLine ? judgeRequestLine(line, facts_) : judgeFieldLine(line, facts_);
        if (refusal) return {refusal, 0};
    }
    if (rest.size() <= maxHeaderBytes) return {};
    // Past the limit, the request line's length says which: where it is not complete
    // within the limit, the bytes up to it hold no line end but for a CR at the last.
    if (requestLine) {
        std::size_t lineEnd = rest.find("\r\n", maxHeaderBytes - 1);
        std::size_t line =
            lineEnd != std::string_view::npos ? lineEnd : rest.size() - rest.ends_with('\r');
        if (line > maxHeaderBytes) return {Status::uriTooLong, 0};
    }
    return {Status::headerFieldsTooLarge, 0};
}

// The next unit of a chunked body when Beast stands before a chunk line: the CRLF that
// ends the previous chunk's data (if any) and a chunk line, or the last chunk with its
// trailer section. Its length once it is complete, so that Beast is handed exactly one
// unit and every line passes this check first; or a refusal, as soon as the bytes so
// far can no longer become valid. Each look goes on where the last one stopped, as in
// the header.
Unit UnitJudge::chunk(std::string_view rest, bool afterChunkData) {
    if (rest.size() < scanned_) *this = {};    // not the unit it was judging
    std::size_t from = afterChunkData ? 2 : 0; // Beast checks that CRLF
    // But only once the next line is complete: bytes that can no longer become it are
    // refused as they arrive, not at the body deadline.
    if (!std::string_view("\r\n").starts_with(rest.substr(0, from))) return {Status::badRequest, 0};
    if (rest.size() < from) return {};
    if (lineStart_ == 0) {
        // The chunk line; the bytes before scanned_ hold no CR or LF.
        std::size_t eol = std::max<std::size_t>(from, scanned_);
        while (eol < rest.size() && rest[eol] != '\r' && rest[eol] != '\n')
            ++eol;
        // A CR at the end of what has come may be the line's own: it is not counted.
        if (eol - from > maxChunkLineBytes) return {Status::badRequest, 0};
        if (eol == rest.size() || (rest[eol] == '\r' && eol + 1 == rest.size())) {
            scanned_ = static_cast<std::uint16_t>(eol);
            return {};
        }
        if (rest[eol] != '\r' || rest[eol + 1] != '\n') return {Status::badRequest, 0};
        std::string_view line = rest.substr(from, eol - from);
        std::size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
            ++digits;
        bool last = digits > 0 && line.find_first_not_of('0') >= digits;
        if (!last) {
            *this = {};
            return {std::nullopt, eol + 2, true};
        }
        lineStart_ = scanned_ = static_cast<std::uint16_t>(eol + 2);
    }

    // The last chunk: its trailer section is held to the header's rules and limit: no
    // NUL, bare CR or bare LF, no folded line. Bytes are judged within the limit first,
    // as in the header; then the limit.
    std::string_view trailer = rest.substr(lineStart_);
    std::string_view judged = trailer.substr(0, maxHeaderBytes);
    std::size_t at = scanned_ - lineStart_; // never inside a CRLF
    while (at < judged.size()) {
        char c = judged[at];
        if (c == '\0' || c == '\n') return {Status::badRequest, 0};
        if (c != '\r') {
            ++at;
            continue;
        }
        if (at + 1 == judged.size()) break; // its LF may come
        if (judged[at + 1] != '\n') return {Status::badRequest, 0};
        std::size_t size = 0; // of the trailer section, once this CRLF ends it
        if (at == 0) {
            size = 2; // no fields
        } else if (at + 2 == judged.size()) {
            break; // what follows decides
        } else if (judged[at + 2] == ' ' || judged[at + 2] == '\t') {
            return {Status::badRequest, 0}; // the next line continues this one
        } else if (judged[at + 2] == '\r') {
            if (at + 3 == judged.size()) break;
            if (judged[at + 3] == '\n') size = at + 4;
        }
        if (size != 0) {
            std::size_t length = lineStart_ + size;
            *this = {};
            return {std::nullopt, length, true};
        }
        at += 2;
    }
    scanned_ = static_cast<std::uint16_t>(lineStart_ + at);
    if (trailer.size() > maxHeaderBytes) return {Status::headerFieldsTooLarge, 0};
    return {};
}

} // namespace http
