#include "http/request_stream.hpp"

#include "http/request_parser.hpp"
#include "http/write.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <new>

namespace bhttp = boost::beast::http;

namespace http {

namespace {

// A method or target saved for a body keeps its allocation for the next request's when
// it is short (a typical method or path: not worth an allocation per request with a
// body); a long one, up to maxHeaderBytes, is released rather than held by an idle
// connection.
constexpr std::size_t savedKept = 64;

// RFC 9110 section 5.6.2: the characters of a method or a field name.
constexpr bool tokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

// The bytes the fast path takes, by class: each class is what the full path accepts
// there, and what Beast accepts there too (its token, target and field value bytes).
enum : std::uint8_t {
    methodOrName = 1, // a token character
    targetByte = 2,   // visible, UTF-8 included
    valueByte = 4,    // visible, blank, tab, UTF-8; no other control byte
};
constexpr auto byteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t i = 0; i < classes.size(); ++i) {
        char c = static_cast<char>(i);
        if (tokenChar(c)) classes[i] |= methodOrName;
        if (i > 0x20 && i != 0x7f) classes[i] |= targetByte;
        if ((i >= 0x20 || c == '\t') && i != 0x7f) classes[i] |= valueByte;
    }
    return classes;
}();

bool hasClass(char c, std::uint8_t byteClass) {
    return (byteClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
}

// Whether each of the eight bytes of a word is `lowest` or above (up to 0x80) and none
// is DEL: the classic tests for a byte below a bound and for a zero byte (after an XOR
// with DEL), exact for the word as a whole. Bytes from 0x80 pass both.
constexpr bool allFromButDel(std::uint64_t word, std::uint8_t lowest) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t below = (word - ones * lowest) & ~word & highs;
    std::uint64_t del = word ^ (ones * 0x7f);
    std::uint64_t isDel = (del - ones) & ~del & highs;
    return (below | isDel) == 0;
}

// The word test takes no byte that the bytewise one refuses, whatever the byte and its
// place among plain ones; and a word of plain bytes passes it.
constexpr bool wordTestAgrees(std::uint8_t lowest, std::uint8_t byteClass) {
    constexpr std::uint64_t plain = 0x6161616161616161; // "aaaaaaaa"
    if (!allFromButDel(plain, lowest)) return false;
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned place = 0; place < 64; place += 8) {
            std::uint64_t word =
                (plain & ~(std::uint64_t{0xff} << place)) | (std::uint64_t{byte} << place);
            if (allFromButDel(word, lowest) && (byteClasses[byte] & byteClass) == 0) return false;
        }
    return true;
}
static_assert(wordTestAgrees(0x21, targetByte) && wordTestAgrees(0x20, valueByte));

// The field names the full path gives a meaning to, in any letter case: Beast's framing
// and connection fields, and those this server looks at. Of them the fast path reads
// Host and Connection itself; any other, or a Connection that is not just "close" or
// "keep-alive", goes to the full path.
enum class Meaning : std::uint8_t { none, host, connection, fullPathOnly };

Meaning meaningOf(std::string_view name) {
    using boost::beast::iequals;
    switch (name.size()) { // the cheap test first: most names have none of these lengths
    case 4:
        return iequals(name, "host") ? Meaning::host : Meaning::none;
    case 10:
        return iequals(name, "connection") ? Meaning::connection : Meaning::none;
    case 6:
    case 7:
    case 14:
    case 16:
    case 17:
        for (std::string_view known :
             {"expect", "upgrade", "content-length", "proxy-connection", "transfer-encoding"})
            if (iequals(name, known)) return Meaning::fullPathOnly;
        return Meaning::none;
    default:
        return Meaning::none;
    }
}

// validHost, for the fast path. A client sends the same Host on every request, and most
// clients of a server the same one: the last value this thread found valid is not
// judged again.
bool knownValidHost(std::string_view value) {
    thread_local std::string lastValid;
    thread_local bool known = false; // lastValid was found valid
    if (known && value == lastValid) return true;
    if (!validHost(value)) return false;
    // Only a Host of a typical size is kept: a long one, up to maxHeaderBytes, is
    // judged each time rather than held.
    if (value.size() <= 255) {
        known = false; // should the copy throw
        lastValid.assign(value);
        known = true;
    }
    return true;
}

} // namespace

RequestStream::RequestStream(RouteTable routes, Parsing parsing)
    : routes_(routes), fastPath_(parsing == Parsing::fast) {}

RequestStream::~RequestStream() {
    endRequest();
}

RequestParser& RequestStream::parser() {
    return *std::launder(reinterpret_cast<RequestParser*>(parserRoom_));
}

const RequestParser& RequestStream::parser() const {
    return *std::launder(reinterpret_cast<const RequestParser*>(parserRoom_));
}

void RequestStream::startRequest() {
    static_assert(sizeof(RequestParser) <= parserBytes && alignof(RequestParser) <= 8,
                  "the parser outgrew the room the stream keeps for it");
    new (parserRoom_) RequestParser();
    parsing_ = true;
}

bool RequestStream::inBody() const {
    return parsing_ && parser().is_header_done();
}

// Once its header is in, the request's own method; before, what the bytes so far say.
HeadRequest RequestStream::headRequestSoFar(std::string_view rest) const {
    bool head =
        parsing_ && parser().is_header_done() ? savedMethod_ == "HEAD" : rest.starts_with("HEAD ");
    return head ? HeadRequest::yes : HeadRequest::no;
}

void RequestStream::refuse(Status refusal, std::string_view kept, std::string& output) {
    refuse(refusal, headRequestSoFar(kept), output);
}

void RequestStream::refuse(Status refusal, HeadRequest headRequest, std::string& output) {
    writeRefusal(output, refusal, headRequest);
    endRequest();
    finished_ = refused_ = true;
}

// Back to the boundary after a response, to read the requests after it again: the
// responses to them were dropped unsent.
void RequestStream::rewind() {
    endRequest();
    finished_ = refused_ = continueOwed_ = false;
}

Cut RequestStream::keepUpTo(std::size_t sent, const std::vector<Boundary>& boundaries) {
    std::size_t kept = 1;
    while (kept < boundaries.size() && boundaries[kept - 1].output < sent)
        ++kept;
    if (kept == boundaries.size()) return {boundaries.back().output, std::nullopt};
    rewind();
    return {boundaries[kept - 1].output, boundaries[kept - 1].input};
}

void RequestStream::respond(std::string& output, const Said& said) {
    auto [method, target, version, keepAlive] = said;
    HeadRequest headRequest = method == "HEAD" ? HeadRequest::yes : HeadRequest::no;
    if (!keepAlive) finished_ = true;
    // "OPTIONS *" asks about the server as a whole (RFC 9110 section 9.3.7), and proxies
    // pass it on as it is. Every method is served alike, so there is nothing to say but
    // that the server is there. Every other use of "*" is no target.
    Destination destination = method == "OPTIONS" && target == "*"
                                  ? Destination{Status::ok, nullptr, {}}
                                  : route(routes_, target);
    if (isRefusal(destination.status)) return refuse(destination.status, headRequest, output);
    Persistence persistence = !keepAlive      ? Persistence::close
                              : version == 10 ? Persistence::keepAliveHttp10
                                              : Persistence::keepAlive;

    Response response;
    if (destination.handler) {
        Request request{method, target, version};
        destination.handler(response, request);
    } else {
        response.status = destination.status;
    }
    writeResponse(
        output, response,
        {.persistence = persistence, .headRequest = headRequest, .location = destination.location});
}

void RequestStream::endRequest() {
    if (parsing_) parser().~RequestParser();
    parsing_ = false;
    // An idle connection costs the same whatever its last request carried: what was
    // saved for a body is given back once it is long (up to the 8 KiB header limit), and
    // kept for the next request when it fits a typical method or path.
    for (std::string* saved : {&savedMethod_, &savedTarget_})
        if (saved->capacity() > savedKept) std::string().swap(*saved);
}

// The header, judged line by line as the lines arrive: a request is refused as soon as
// the line that decides it is complete, without waiting for the header's end, and the
// verdict does not depend on how the bytes were cut. Lines are judged within the limit
// first, so that a bad line there is seen before the limit is reached however the bytes
// come; then the limits, on what has arrived (a CR at the end of the request line so far
// is not counted). Its length once it is complete.
RequestStream::Unit RequestStream::headerUnit(std::string_view rest) const {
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

// The fast path: a complete header of the one shape it takes, read in one pass, or 0
// for the full path. Whatever it takes, the full path takes too, and says the same of
// it: the request line "token SP visible-bytes SP HTTP/1.1", a method other than
// CONNECT; field lines "token: value" of bytes that both headerUnit and Beast accept,
// none continued on the next line (a blank or tab where a name starts); one Host that validHost
// accepts (Beast hands on_field_impl the value trimmed as trim() trims it); Connection only as
// "close" or "keep-alive" (both set what keep_alive() and connectionClose say of it); no field that
// Beast or the parser reads for the framing, so no body, and Beast is done with the header; within
// maxHeaderBytes, as headerUnit judges it. Anything else, or a header not complete yet, returns 0
// before anything is used: the full path reads it, and makes every refusal, from the start.
std::size_t RequestStream::fastHeader(std::string_view rest, Said& said) const {
    std::string_view judged = rest.substr(0, maxHeaderBytes);
    const char* const begin = judged.data();
    const char* const end = begin + judged.size();
    const char* p = begin;
    // The bytes from p on that are of the class; where the class is all bytes from
    // `lowest` on but DEL (the tab aside, which the bytewise look takes), eight at a time
    // first.
    auto run = [&](std::uint8_t byteClass, std::uint8_t lowest = 0) {
        const char* from = p;
        if (lowest != 0)
            for (std::uint64_t word; end - p >= 8; p += 8) {
                std::memcpy(&word, p, sizeof word);
                if (!allFromButDel(word, lowest)) break;
            }
        while (p != end && hasClass(*p, byteClass))
            ++p;
        return std::string_view(from, static_cast<std::size_t>(p - from));
    };
    std::string_view method = run(methodOrName);
    if (method.empty() || p == end || *p++ != ' ' || method == "CONNECT") return 0;
    std::string_view target = run(targetByte, 0x21);
    static constexpr std::string_view version = " HTTP/1.1\r\n";
    if (target.empty() ||
        std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, version.size()) != version)
        return 0;
    p += version.size();
    bool host = false;
    bool close = false;
    for (;;) {
        if (end - p < 2) return 0;
        if (p[0] == '\r') {
            if (p[1] != '\n' || !host) return 0;
            p += 2;
            break;
        }
        // A line that continues the one before it starts with a blank or a tab: no name.
        std::string_view name = run(methodOrName);
        if (name.empty() || p == end || *p++ != ':') return 0;
        std::string_view value = run(valueByte, 0x20);
        if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return 0;
        p += 2;
        switch (meaningOf(name)) {
        case Meaning::none:
            break;
        case Meaning::host:
            if (host || !knownValidHost(trim(value))) return 0;
            host = true;
            break;
        case Meaning::connection:
            if (boost::beast::iequals(trim(value), "close"))
                close = true;
            else if (!boost::beast::iequals(trim(value), "keep-alive"))
                return 0;
            break;
        case Meaning::fullPathOnly:
            return 0;
        }
    }
    said = {method, target, 11, !close};
    return static_cast<std::size_t>(p - begin);
}

// The next unit of a chunked body when Beast stands before a chunk line: the CRLF that
// ends the previous chunk's data (if any) and a chunk line, or the last chunk with its
// trailer section. Its length once it is complete, so that Beast is handed exactly one
// unit and every line passes this check first; or a refusal, as soon as the bytes so
// far can no longer become valid.
RequestStream::Unit RequestStream::chunkUnit(std::string_view rest) const {
    std::size_t from = parser().afterChunkData() ? 2 : 0; // Beast checks that CRLF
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

// The next piece of a body: what has come of a body with a length, of a chunk's data
// what is left of it, or the next chunk unit.
RequestStream::Unit RequestStream::bodyUnit(std::string_view rest) const {
    if (!parser().chunked()) return {std::nullopt, rest.size()};
    if (parser().inChunkData())
        return {std::nullopt, std::min<std::size_t>(rest.size(), parser().chunkLeft())};
    return chunkUnit(rest);
}

Fed RequestStream::feed(std::string_view input, std::string& output,
                        std::vector<Boundary>* boundaries) {
    std::size_t used = 0;
    while (!finished_ && output.size() < outputHighWater) {
        std::string_view rest = input.substr(used);
        if (!parsing_) {
            // Empty lines before a request line are to be ignored, not responded to.
            while (rest.starts_with("\r\n")) {
                rest.remove_prefix(2);
                used += 2;
            }
            // A lone CR may be the start of one more such line: wait for its LF.
            if (rest.empty() || rest == "\r") break;
            Said said{};
            if (std::size_t length = fastPath_ ? fastHeader(rest, said) : 0) {
                respond(output, said);
                used += length;
                if (boundaries) boundaries->push_back({output.size(), used});
                continue;
            }
            startRequest();
        }
        RequestParser& parser = this->parser();
        bool headerSeen = parser.is_header_done();
        HeadRequest headRequest = headRequestSoFar(rest);
        // What Beast is handed: the header alone, then the body, and of a chunked body
        // one unit at a time, each line checked before Beast reads it.
        Unit next = headerSeen ? bodyUnit(rest) : headerUnit(rest);
        if (next.refusal) {
            refuse(*next.refusal, headRequest, output);
            break;
        }
        if (next.length == 0) break; // not complete yet, or nothing has come
        std::string_view piece = rest.substr(0, next.length);

        boost::beast::error_code ec;
        std::size_t consumed = parser.put(boost::asio::buffer(piece.data(), piece.size()), ec);
        used += consumed;
        bool starved = ec == bhttp::error::need_more;
        // The complete header, or a complete chunk unit, was there: if Beast still wants
        // more, it is malformed (a request line cut short, a chunk extension whose quote
        // never closes), and more bytes would only change its mind.
        if (starved && (!parser.is_header_done() || (next.exact && consumed < piece.size())))
            ec = bhttp::error::bad_line_ending;
        if (ec && ec != bhttp::error::need_more) {
            refuse(parser.refusal.value_or(ec == bhttp::error::body_limit ? Status::contentTooLarge
                                                                          : Status::badRequest),
                   headRequest, output);
            break;
        }
        if (parser.is_done()) {
            // Responded to once the complete request is in, so that a body that turns out
            // bad still gets its 4xx, however the bytes arrived.
            bool keepAlive = parser.keep_alive() && !parser.connectionClose;
            respond(output, {headerSeen ? savedMethod_ : parser.method,
                             headerSeen ? savedTarget_ : parser.target, parser.version, keepAlive});
            endRequest();
            if (boundaries) boundaries->push_back({output.size(), used});
        } else if (!headerSeen && parser.is_header_done()) {
            // The body comes in later reads, after the bytes the views point into.
            savedMethod_.assign(parser.method);
            savedTarget_.assign(parser.target);
            // RFC 9110 section 15.2: no 1xx to an HTTP/1.0 client; every HTTP/1.1
            // client that waits for it gets it, whether or not it keeps the connection.
            continueOwed_ = parser.expectContinue && parser.version == 11;
        }
        // Beast has taken all of the piece and wants the next one.
        if (starved && (consumed < piece.size() || piece.size() == rest.size())) break;
    }
    // Asked for only where the body did not come along with the header.
    if (continueOwed_ && inBody() && !finished_) writeContinue(output);
    continueOwed_ = false;
    // A refusal, or a 100, ends the output after the last complete response.
    if (boundaries && output.size() > (boundaries->empty() ? 0 : boundaries->back().output))
        boundaries->push_back({output.size(), used});
    Stop stop = finished_                          ? Stop::finished
                : output.size() >= outputHighWater ? Stop::highWater
                                                   : Stop::wantsMore;
    return {used, stop};
}

} // namespace http
