#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::size_t maxHeaderBytes = 8 * 1024;    // request line and header fields
inline constexpr std::uint64_t maxBodyBytes = 1024 * 1024; // read and discarded
// Past this much pending output, stop answering and let the client read first.
inline constexpr std::size_t outputHighWater = 64 * 1024;

// Framing of one request on top of Beast's parser, with the rules that keep a request
// from being read two ways: a single Content-Length, "chunked" as the only transfer
// coding, and exactly one Host on HTTP/1.1. The body is counted, never stored.
class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    RequestParser();

    std::string_view method;
    std::string_view target;
    unsigned version = 11;
    bool expectContinue = false;
    bool unsupportedCoding = false; // a Transfer-Encoding other than "chunked"

  private:
    using error_code = boost::beast::error_code;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using string_view = boost::beast::string_view;

    void on_request_impl(verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(field name, string_view, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    unsigned hosts_ = 0;
    bool contentLength_ = false;
    bool chunked_ = false;
};

// The protocol state of one connection: bytes in, responses out. Knows nothing of
// sockets, so every framing rule can be tested, and fuzzed, on plain strings.
class RequestStream {
  public:
    explicit RequestStream(RouteTable routes) : routes_(routes) {}

    // Answers the complete requests at the front of input in order, appending the
    // responses to output, and returns how many bytes of input it used. Bodies are
    // consumed as they come; what it leaves is the start of a header, or of a chunk
    // line, that is not complete yet: hand it back with more bytes. Stops early once
    // output reaches outputHighWater.
    std::size_t feed(std::string_view input, std::string& output);

    // No more requests will be read: the connection ends once the output is sent.
    bool finished() const { return finished_; }
    // Finished by refusing a request, while the client may still be sending: read and
    // drop what comes before closing, or the client may see a reset instead of the answer.
    bool refused() const { return refused_; }
    // Holds nothing of a request: the connection is idle.
    bool betweenRequests() const { return !parser_; }
    bool inBody() const { return parser_ && parser_->is_header_done(); }

  private:
    void answer(std::string& output, std::string_view method, std::string_view target);
    void endRequest();
    void refuse(unsigned status, std::string& output);

    RouteTable routes_;
    std::optional<RequestParser> parser_;
    std::string savedMethod_, savedTarget_; // while a body is still coming
    bool finished_ = false;
    bool refused_ = false;
};

} // namespace http
