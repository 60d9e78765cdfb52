#pragma once

#include "http/limits.hpp"
#include "http/status.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// Without the blanks and tabs around it, as a field value is read.
std::string_view trim(std::string_view s);

// Whether a Host value (trimmed) names a host: the parser's rule, and the fast path's.
bool validHost(std::string_view value);

// Framing of one request on top of Beast's parser, with the rules that need the parsed
// fields: a valid Host, "chunked" as the final transfer coding, a body within its limit.
// The rules that single header lines decide (one Content-Length, one Host, no
// Transfer-Encoding beside Content-Length) are judged as the lines arrive, before Beast
// sees the header. The body is counted, never stored. Only the stream's .cpp sees this
// class, so that Beast's headers stay out of every file that includes the stream.
class RequestParser : public boost::beast::http::basic_parser<true> {
  private:
    // First, so that the small fields below pack behind them: a connection holds one.
    std::uint32_t bodySeen_ = 0;  // chunk sizes so far, never past maxBodyBytes
    std::uint32_t chunkLeft_ = 0; // of the current chunk's data

  public:
    RequestParser();

    std::string_view method;
    std::string_view target;
    std::uint8_t version = 11;
    bool expectContinue = false;
    bool connectionClose = false; // "close" among the Connection options, on any version
    // Set where a callback refuses the request for a reason of its own.
    std::optional<Status> refusal;

    // Where Beast stands in a chunked body: inside a chunk's data, or before a chunk
    // line (after the CRLF that ends the previous chunk's data, if there was one).
    bool inChunkData() const { return chunkLeft_ > 0; }
    std::uint32_t chunkLeft() const { return chunkLeft_; }
    bool afterChunkData() const { return bodySeen_ > 0; }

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
    void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override {
        chunkLeft_ = static_cast<std::uint32_t>(remain - body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    bool transferEncoding_ : 1 = false;
    bool chunkedSeen_ : 1 = false;
    bool chunkedTwice_ : 1 = false;
    bool otherCoding_ : 1 = false;
    bool chunkedLast_ : 1 = false; // the codings so far end in "chunked"
};

} // namespace http
