#include "http/request_parser.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace bhttp = boost::beast::http;

namespace http {

RequestParser::RequestParser() {
    // The header has already been measured against maxHeaderBytes. Beast refuses once
    // its search for the CRLF CRLF that ends the header, 4 bytes at a time, reaches its
    // own limit, which a header of exactly maxHeaderBytes would: 4 bytes of room more.
    header_limit(maxHeaderBytes + 4);
    // Counted here instead: Beast takes a chunk's size off its limit each time it
    // reads an unfinished chunk line again, so a line that arrives in pieces would
    // run out of body.
    body_limit(boost::none);
    eager(true);
}

// CONNECT never comes here: the stream refuses it as soon as its request line is in.
void RequestParser::on_request_impl(verb, string_view methodText, string_view targetText,
                                    int versionNumber, error_code&) {
    method = methodText;
    target = targetText;
    version = static_cast<std::uint8_t>(versionNumber);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls each element of a comma-separated field value, trimmed, empty ones left out.
template <typename Visit> static void forEachElement(std::string_view list, Visit visit) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view element = trim(list.substr(0, comma));
        if (!element.empty()) visit(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// RFC 3986 section 3.2.2: the bytes a reg-name carries as they are (unreserved and
// sub-delims), one look each.
static constexpr auto regNameBytes = [] {
    std::array<bool, 256> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = static_cast<char>(i);
        bytes[i] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    }
    return bytes;
}();

// RFC 9112 section 3.2: uri-host [ ":" port ], the host a reg-name, an IPv4 address
// or a bracketed IPv6 address; no user information, no path, no blank.
bool validHost(std::string_view value) {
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
            if (regNameBytes[static_cast<unsigned char>(c)]) continue;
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
        if (!validHost(trim(value))) ec = bhttp::error::bad_field;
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
    if (transferEncoding_) {
        // RFC 9112 section 6.3: unless chunked is the final coding, and applied once,
        // the body's end is unknown, and Beast would read the body as the next request.
        if (!chunkedLast_ || chunkedTwice_) {
            ec = bhttp::error::bad_transfer_encoding;
        } else if (otherCoding_) {
            refusal = Status::codingNotImplemented;
            ec = bhttp::error::bad_transfer_encoding;
        }
        return;
    }
    if (auto length = content_length(); length && *length > maxBodyBytes) {
        refusal = Status::contentTooLarge;
        ec = bhttp::error::body_limit;
    }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
    if (size > maxBodyBytes - bodySeen_) {
        refusal = Status::contentTooLarge;
        ec = bhttp::error::body_limit;
        return;
    }
    bodySeen_ += static_cast<std::uint32_t>(size);
    chunkLeft_ = static_cast<std::uint32_t>(size);
}

} // namespace http
