#include "http/header_rules.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>

namespace http {

namespace {

bool token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// Beast folds obsolete line continuations and is lenient about stray bytes; a proxy in
// front may read such a header differently, so none of it is accepted. Judged as the
// bytes arrive: only what may still become valid (a CR at the very end, or a line end
// whose next line has not begun) waits for more.
bool headerBytesClean(std::string_view block, bool complete) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        char c = block[i];
        if (c == '\0') return false;
        if (c == '\r') {
            if (i + 1 >= block.size()) return !complete;
            if (block[i + 1] != '\n') return false;
            ++i;
            if (i + 1 < block.size() && (block[i + 1] == ' ' || block[i + 1] == '\t')) return false;
        } else if (c == '\n') {
            return false;
        }
    }
    return true;
}

// What the header lines so far have said that a later line is judged against.
struct HeaderFacts {
    std::uint8_t version = 11;
    bool contentLength = false;
    bool transferEncoding = false;
    bool host = false;
};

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
    facts.version = version == "HTTP/1.0" ? 10 : 11;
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
        ambiguous = facts.contentLength || facts.version == 10;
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
// is not counted). Its length once it is complete.
Unit headerUnit(std::string_view rest) {
    std::string_view judged = rest.substr(0, maxHeaderBytes);
    HeaderFacts facts;
    std::size_t at = 0;
    for (bool requestLine = true;; requestLine = false) {
        std::size_t end = at;
        while (end < judged.size() && judged[end] != '\r' && judged[end] != '\n' &&
               judged[end] != '\0')
            ++end;
        if (end == judged.size() || (judged[end] == '\r' && end + 1 == judged.size()))
            break; // the line is not complete yet
        if (judged[end] != '\r' || judged[end + 1] != '\n') return {Status::badRequest, 0};
        std::string_view line = judged.substr(at, end - at);
        at = end + 2;
        if (!requestLine && line.empty()) {
            if (facts.version == 11 && !facts.host) return {Status::badRequest, 0};
            return {std::nullopt, at};
        }
        auto refusal = requestLine ? judgeRequestLine(line, facts) : judgeFieldLine(line, facts);
        if (refusal) return {refusal, 0};
        // Obsolete line folding: the next line continues this one.
        if (at < judged.size() && (judged[at] == ' ' || judged[at] == '\t'))
            return {Status::badRequest, 0};
    }
    std::size_t lineEnd = rest.find("\r\n");
    std::size_t line =
        lineEnd != std::string_view::npos ? lineEnd : rest.size() - rest.ends_with('\r');
    if (line > maxHeaderBytes) return {Status::uriTooLong, 0};
    if (rest.size() > maxHeaderBytes) return {Status::headerFieldsTooLarge, 0};
    return {};
}

// The next unit of a chunked body when Beast stands before a chunk line: the CRLF that
// ends the previous chunk's data (if any) and a chunk line, or the last chunk with its
// trailer section. Its length once it is complete, so that Beast is handed exactly one
// unit and every line passes this check first; or a refusal, as soon as the bytes so
// far can no longer become valid.
Unit chunkUnit(std::string_view rest, bool afterChunkData) {
    std::size_t from = afterChunkData ? 2 : 0; // Beast checks that CRLF
    // But only once the next line is complete: bytes that can no longer become it are
    // refused as they arrive, not at the body deadline.
    if (!std::string_view("\r\n").starts_with(rest.substr(0, from))) return {Status::badRequest, 0};
    if (rest.size() < from) return {};
    std::size_t eol = rest.find("\r\n", from);
    bool lineComplete = eol != std::string_view::npos;
    // A CR at the end of what has come may be the line's own: it is not counted.
    std::string_view line = lineComplete
                                ? rest.substr(from, eol - from)
                                : rest.substr(from, rest.size() - from - rest.ends_with('\r'));
    if (line.size() > maxChunkLineBytes || line.find_first_of("\r\n") != std::string_view::npos)
        return {Status::badRequest, 0};
    if (!lineComplete) return {};
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
        ++digits;
    bool last = digits > 0 && line.find_first_not_of('0') >= digits;
    if (!last) return {std::nullopt, eol + 2, true};

    // The last chunk: its trailer section is held to the header's rules and limit.
    // Bytes are judged within the limit first, as in the header.
    std::string_view trailer = rest.substr(eol + 2);
    std::size_t end = trailer.starts_with("\r\n") ? 0 : trailer.find("\r\n\r\n");
    std::size_t size = end == std::string_view::npos ? trailer.size() : end == 0 ? 2 : end + 4;
    bool complete = end != std::string_view::npos && size <= maxHeaderBytes;
    std::string_view fields =
        complete ? trailer.substr(0, end == 0 ? 0 : end + 2) : trailer.substr(0, maxHeaderBytes);
    if (!headerBytesClean(fields, complete)) return {Status::badRequest, 0};
    if (size > maxHeaderBytes) return {Status::headerFieldsTooLarge, 0};
    if (!complete) return {};
    return {std::nullopt, eol + 2 + size, true};
}

} // namespace http
