#include "http/request_stream.hpp"

#include "http/response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace bhttp = boost::beast::http;

namespace http {

RequestParser::RequestParser() {
    // The whole header block has already been measured against maxHeaderBytes.
    header_limit(maxHeaderBytes + 4);
    // Counted here instead: Beast takes a chunk's size off its limit each time it
    // reads an unfinished chunk line again, so a line that arrives in pieces would
    // run out of body.
    body_limit(boost::none);
    eager(true);
}

void RequestParser::on_request_impl(verb methodVerb, string_view methodText, string_view targetText,
                                    int versionNumber, error_code& ec) {
    method = methodText;
    target = targetText;
    version = static_cast<std::uint8_t>(versionNumber);
    // A 2xx to CONNECT tells the client a tunnel is open.
    if (methodVerb == verb::connect) {
        refusal = Refusal::methodUnsupported;
        ec = bhttp::error::bad_method;
    }
}

static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls each element of a comma-separated field value, trimmed, empty ones left out.
template <typename Visit>
static void forEachElement(std::string_view list, Visit visit) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view element = trim(list.substr(0, comma));
        if (!element.empty()) visit(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// RFC 9112 section 3.2: uri-host [ ":" port ], the host a reg-name, an IPv4 address
// or a bracketed IPv6 address; no user information, no path, no blank.
static bool validHost(std::string_view value) {
    std::string_view port;
    if (value.starts_with('[')) {
        std::size_t close = value.find(']');
        if (close == std::string_view::npos ||
            !boost::urls::parse_ipv6_address(value.substr(1, close - 1)))
            return false;
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        std::size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
            if (plain) continue;
            if (c == '%' && i + 2 < name.size() && hex(name[i + 1]) && hex(name[i + 2])) {
                i += 2;
                continue;
            }
            return false;
        }
    }
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

void RequestParser::on_field_impl(field name, string_view, string_view value, error_code& ec) {
    switch (name) {
    case field::host:
        if (hosts_ < 2) ++hosts_;
        if (!validHost(trim(value))) ec = bhttp::error::bad_field;
        break;
    case field::content_length:
        // Beast accepts repeats that agree ("5, 5"); a proxy in front may not have.
        if (contentLength_ || value.find(',') != string_view::npos)
            ec = bhttp::error::multiple_content_length;
        contentLength_ = true;
        break;
    case field::transfer_encoding:
        // Judged once the header is complete: the codings may span several fields.
        transferEncoding_ = true;
        forEachElement(value, [this](std::string_view coding) {
            bool chunked = boost::beast::iequals(coding, "chunked");
            if (chunked && chunkedSeen_) chunkedTwice_ = true;
            chunkedSeen_ = chunkedSeen_ || chunked;
            otherCoding_ = otherCoding_ || !chunked;
            chunkedLast_ = chunked;
        });
        break;
    case field::expect:
        if (boost::beast::iequals(trim(value), "100-continue")) expectContinue = true;
        break;
    case field::connection:
        // "close" wins over "keep-alive", on HTTP/1.0 as on 1.1.
        forEachElement(value, [this](std::string_view option) {
            if (boost::beast::iequals(option, "close")) connectionClose = true;
        });
        break;
    default:
        break;
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    if (hosts_ > 1 || (version == 11 && hosts_ == 0) ||
        (transferEncoding_ && (version == 10 || contentLength_))) {
        ec = bhttp::error::bad_field;
        return;
    }
    if (transferEncoding_) {
        // RFC 9112 section 6.3: unless chunked is the final coding, and applied once,
        // the body's end is unknown, and Beast would read the body as the next request.
        if (!chunkedLast_ || chunkedTwice_) {
            ec = bhttp::error::bad_transfer_encoding;
        } else if (otherCoding_) {
            refusal = Refusal::codingUnsupported;
            ec = bhttp::error::bad_transfer_encoding;
        }
        return;
    }
    if (auto length = content_length(); length && *length > maxBodyBytes) {
        refusal = Refusal::bodyTooLarge;
        ec = bhttp::error::body_limit;
    }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
    if (size > maxBodyBytes - bodySeen_) {
        refusal = Refusal::bodyTooLarge;
        ec = bhttp::error::body_limit;
        return;
    }
    bodySeen_ += static_cast<std::uint32_t>(size);
    chunkLeft_ = static_cast<std::uint32_t>(size);
}

// Beast folds obsolete line continuations and is lenient about stray bytes; a proxy in
// front may read such a header differently, so none of it is accepted. Judged as the
// bytes arrive: only what may still become valid (a CR at the very end, or a line end
// whose next line has not begun) waits for more.
static bool headerBytesClean(std::string_view block, bool complete) {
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

// A well-formed "HTTP/x.y" that is neither 1.0 nor 1.1 (Beast calls any such a syntax
// error, but it deserves its own answer).
static bool unsupportedVersion(std::string_view requestLine) {
    if (requestLine.size() < 9) return false;
    std::string_view version = requestLine.substr(requestLine.size() - 9);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!version.starts_with(" HTTP/") || !digit(version[6]) || version[7] != '.' ||
        !digit(version[8]))
        return false;
    return version != " HTTP/1.0" && version != " HTTP/1.1";
}

void RequestStream::refuse(Refusal refusal, bool headRequest, std::string& output) {
    writeRefusal(output, refusal, headRequest);
    endRequest();
    finished_ = refused_ = true;
}

void RequestStream::answer(std::string& output, std::string_view method, std::string_view target) {
    RequestParser& parser = *parser_;
    bool head = method == "HEAD";
    bool keepAlive = parser.keep_alive() && !parser.connectionClose;
    if (!keepAlive) finished_ = true;
    Destination destination = route(routes_, target);
    if (destination.status == 404) return refuse(Refusal::notFound, head, output);
    if (destination.status >= 400) return refuse(Refusal::badRequest, head, output);
    Persistence persistence = !keepAlive               ? Persistence::close
                              : parser.version == 10 ? Persistence::keepAliveHttp10
                                                     : Persistence::keepAlive;

    Response response;
    if (destination.handler) {
        Request request{method, target, parser.version};
        destination.handler(response, request);
    } else {
        response.status = destination.status;
    }
    writeResponse(output, response,
                  {.persistence = persistence, .headRequest = head, .location = destination.location});
}

void RequestStream::endRequest() {
    parser_.reset();
    if (savedTarget_.capacity() > 64) std::string().swap(savedTarget_);
}

// The next unit of a chunked body when Beast stands before a chunk line: the CRLF that
// ends the previous chunk's data (if any) and a chunk line, or the last chunk with its
// trailer section. Its length once it is complete, so that Beast is handed exactly one
// unit and every line passes this check first; or a refusal, as soon as the bytes so
// far can no longer become valid.
RequestStream::ChunkUnit RequestStream::chunkUnit(std::string_view rest) const {
    std::size_t from = parser_->afterChunkData() ? 2 : 0; // Beast checks that CRLF
    if (rest.size() < from) return {};
    std::size_t eol = rest.find("\r\n", from);
    bool lineComplete = eol != std::string_view::npos;
    // A CR at the end of what has come may be the line's own: it is not counted.
    std::string_view line = lineComplete ? rest.substr(from, eol - from)
                                         : rest.substr(from, rest.size() - from - rest.ends_with('\r'));
    if (line.size() > maxChunkLineBytes || line.find_first_of("\r\n") != std::string_view::npos)
        return {Refusal::badRequest, 0};
    if (!lineComplete) return {};
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
        ++digits;
    bool last = digits > 0 && line.find_first_not_of('0') >= digits;
    if (!last) return {std::nullopt, eol + 2};

    // The last chunk: its trailer section is held to the header's rules and limit.
    // Bytes are judged within the limit first, as in the header.
    std::string_view trailer = rest.substr(eol + 2);
    std::size_t end = trailer.starts_with("\r\n") ? 0 : trailer.find("\r\n\r\n");
    std::size_t size = end == std::string_view::npos ? trailer.size() : end == 0 ? 2 : end + 4;
    bool complete = end != std::string_view::npos && size <= maxHeaderBytes;
    std::string_view fields = complete ? trailer.substr(0, end == 0 ? 0 : end + 2)
                                       : trailer.substr(0, maxHeaderBytes);
    if (!headerBytesClean(fields, complete)) return {Refusal::badRequest, 0};
    if (size > maxHeaderBytes) return {Refusal::headerTooLarge, 0};
    if (!complete) return {};
    return {std::nullopt, eol + 2 + size};
}

std::size_t RequestStream::feed(std::string_view input, std::string& output) {
    std::size_t used = 0;
    while (!finished_ && output.size() < outputHighWater) {
        std::string_view rest = input.substr(used);
        if (!parser_) {
            // Empty lines before a request line are to be ignored, not answered.
            while (rest.starts_with("\r\n")) {
                rest.remove_prefix(2);
                used += 2;
            }
            // A lone CR may be the start of one more such line: wait for its LF.
            if (rest.empty() || rest == "\r") break;
            parser_.emplace();
        }
        bool headerSeen = parser_->is_header_done();
        bool head = headerSeen ? savedMethod_ == "HEAD" : rest.starts_with("HEAD ");
        // What Beast is handed: the header alone, then the body, and of a chunked body
        // one unit at a time, each line checked before Beast reads it.
        std::string_view piece = rest;
        bool unit = false;
        if (!headerSeen) {
            // Limits are judged on what has arrived, so that the answer does not depend
            // on how the bytes were cut: a CR at the end of the line so far is not counted.
            // Bytes are judged within the limit first: a bad byte there is seen before the
            // limit is reached, however the bytes come.
            std::size_t end = rest.find("\r\n\r\n");
            bool complete = end != std::string_view::npos && end + 4 <= maxHeaderBytes;
            std::string_view judged = complete ? rest.substr(0, end + 2) : rest.substr(0, maxHeaderBytes);
            if (!headerBytesClean(judged, complete)) {
                refuse(Refusal::badRequest, head, output);
                break;
            }
            std::size_t lineEnd = rest.find("\r\n");
            std::size_t line = lineEnd != std::string_view::npos ? lineEnd
                                                                 : rest.size() - rest.ends_with('\r');
            if (line > maxHeaderBytes) {
                refuse(Refusal::targetTooLong, head, output);
                break;
            }
            if (end != std::string_view::npos ? end + 4 > maxHeaderBytes : rest.size() > maxHeaderBytes) {
                refuse(Refusal::headerTooLarge, head, output);
                break;
            }
            if (!complete) break;
            if (unsupportedVersion(rest.substr(0, lineEnd))) {
                refuse(Refusal::versionUnsupported, head, output);
                break;
            }
            piece = rest.substr(0, end + 4);
        } else if (rest.empty()) {
            break;
        } else if (parser_->chunked() && parser_->inChunkData()) {
            piece = rest.substr(0, std::min<std::size_t>(rest.size(), parser_->chunkLeft()));
        } else if (parser_->chunked()) {
            ChunkUnit next = chunkUnit(rest);
            if (next.refusal) {
                refuse(*next.refusal, head, output);
                break;
            }
            if (next.length == 0) break; // not complete yet
            piece = rest.substr(0, next.length);
            unit = true;
        }

        boost::beast::error_code ec;
        std::size_t consumed = parser_->put(boost::asio::buffer(piece.data(), piece.size()), ec);
        used += consumed;
        bool starved = ec == bhttp::error::need_more;
        // The whole header, or a whole chunk unit, was there: if Beast still wants more,
        // it is malformed (a request line cut short, a chunk extension whose quote never
        // closes), and more bytes would only change its mind.
        if (starved && (!parser_->is_header_done() || (unit && consumed < piece.size())))
            ec = bhttp::error::bad_line_ending;
        if (ec && ec != bhttp::error::need_more) {
            refuse(parser_->refusal.value_or(ec == bhttp::error::body_limit ? Refusal::bodyTooLarge
                                                                              : Refusal::badRequest),
                   head, output);
            break;
        }
        if (parser_->is_done()) {
            // Answered once the whole request is in, so that a body that turns out bad
            // still gets its 4xx, however the bytes arrived.
            if (headerSeen)
                answer(output, savedMethod_, savedTarget_);
            else
                answer(output, parser_->method, parser_->target);
            endRequest();
        } else if (!headerSeen && parser_->is_header_done()) {
            // The body comes in later reads, after the bytes the views point into.
            savedMethod_.assign(parser_->method);
            savedTarget_.assign(parser_->target);
            // RFC 9110 section 15.2: no 1xx to an HTTP/1.0 client; every HTTP/1.1
            // client that waits for it gets it, whether or not it keeps the connection.
            continueOwed_ = parser_->expectContinue && parser_->version == 11;
        }
        // Beast has taken the whole piece and wants the next one.
        if (starved && (consumed < piece.size() || piece.size() == rest.size())) break;
    }
    // Asked for only where the body did not come along with the header.
    if (continueOwed_ && inBody() && !finished_) writeContinue(output);
    continueOwed_ = false;
    return used;
}

} // namespace http
