#include "http/request_stream.hpp"

#include "http/response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace bhttp = boost::beast::http;

namespace http {

RequestParser::RequestParser() {
    // The whole header block has already been measured against maxHeaderBytes.
    header_limit(maxHeaderBytes + 4);
    body_limit(maxBodyBytes);
    eager(true);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view targetText,
                                    int versionNumber, error_code&) {
    method = methodText;
    target = targetText;
    version = static_cast<unsigned>(versionNumber);
}

static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void RequestParser::on_field_impl(field name, string_view, string_view value, error_code& ec) {
    switch (name) {
    case field::host:
        ++hosts_;
        break;
    case field::content_length:
        // Beast accepts repeats that agree ("5, 5"); a proxy in front may not have.
        if (contentLength_ || value.find(',') != string_view::npos)
            ec = bhttp::error::multiple_content_length;
        contentLength_ = true;
        break;
    case field::transfer_encoding:
        // Any other coding would leave the body's end unknown, and Beast would read it
        // as the next request.
        if (!boost::beast::iequals(trim(value), "chunked")) {
            unsupportedCoding = true;
            ec = bhttp::error::bad_transfer_encoding;
        }
        chunked_ = true;
        break;
    case field::expect:
        if (boost::beast::iequals(trim(value), "100-continue")) expectContinue = true;
        break;
    default:
        break;
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    if (hosts_ > 1 || (version == 11 && hosts_ == 0) || (version == 10 && chunked_))
        ec = bhttp::error::bad_field;
}

// Beast folds obsolete line continuations and is lenient about stray bytes; a proxy in
// front may read such a header differently, so none of it is accepted.
static bool headerBytesClean(std::string_view block) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        char c = block[i];
        if (c == '\0') return false;
        if (c == '\r') {
            if (i + 1 >= block.size() || block[i + 1] != '\n') return false;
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

void RequestStream::refuse(unsigned status, std::string& output) {
    writeError(output, status);
    endRequest();
    finished_ = refused_ = true;
}

void RequestStream::answer(std::string& output, std::string_view method, std::string_view target) {
    RequestParser& parser = *parser_;
    bool keepAlive = parser.keep_alive();
    if (!keepAlive) finished_ = true;
    Destination destination = route(routes_, target);
    if (destination.status >= 400) return refuse(destination.status, output);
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
                  {.persistence = persistence,
                   .headRequest = method == "HEAD",
                   .location = destination.location});
}

void RequestStream::endRequest() {
    parser_.reset();
    if (savedTarget_.capacity() > 64) std::string().swap(savedTarget_);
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
        if (!headerSeen) {
            std::size_t lineEnd = rest.find("\r\n");
            if (lineEnd == std::string_view::npos ? rest.size() > maxHeaderBytes
                                                  : lineEnd > maxHeaderBytes) {
                refuse(414, output);
                break;
            }
            std::size_t end = rest.find("\r\n\r\n");
            if (end == std::string_view::npos ? rest.size() > maxHeaderBytes
                                              : end + 4 > maxHeaderBytes) {
                refuse(431, output);
                break;
            }
            if (end == std::string_view::npos) break;
            if (!headerBytesClean(rest.substr(0, end + 2))) {
                refuse(400, output);
                break;
            }
            if (unsupportedVersion(rest.substr(0, lineEnd))) {
                refuse(505, output);
                break;
            }
        } else if (rest.empty()) {
            break;
        }

        boost::beast::error_code ec;
        used += parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
        bool starved = ec == bhttp::error::need_more;
        // The whole header was there: if Beast still wants more, it is malformed (a
        // request line cut short, say), and more bytes would only change its mind.
        if (starved && !parser_->is_header_done()) ec = bhttp::error::bad_line_ending;
        if (ec && ec != bhttp::error::need_more) {
            if (parser_->unsupportedCoding)
                refuse(501, output);
            else if (ec == bhttp::error::body_limit)
                refuse(413, output);
            else
                refuse(400, output);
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
            if (parser_->expectContinue && parser_->keep_alive())
                writeContinue(output);
        }
        if (starved) break;
    }
    return used;
}

} // namespace http
