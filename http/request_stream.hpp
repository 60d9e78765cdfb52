#pragma once

#include "http/message.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::size_t maxHeaderBytes = 8 * 1024;    // request line and header fields
inline constexpr std::uint64_t maxBodyBytes = 1024 * 1024; // read and discarded
// A chunk-size line with its extensions: far more than any client sends, small enough
// that an unfinished one costs little while its body deadline runs.
inline constexpr std::size_t maxChunkLineBytes = 4 * 1024;
// Past this much pending output, stop answering and let the client read first.
inline constexpr std::size_t outputHighWater = 64 * 1024;

// Framing of one request on top of Beast's parser, with the rules that keep a request
// from being read two ways: a single Content-Length, "chunked" as the final transfer
// coding, exactly one valid Host on HTTP/1.1. The body is counted, never stored.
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
    std::optional<Refusal> refusal;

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

    std::uint8_t hosts_ = 0; // up to two: more than one is all that matters
    bool contentLength_ : 1 = false;
    bool transferEncoding_ : 1 = false;
    bool chunkedSeen_ : 1 = false;
    bool chunkedTwice_ : 1 = false;
    bool otherCoding_ : 1 = false;
    bool chunkedLast_ : 1 = false; // the codings so far end in "chunked"
};

// The protocol state of one connection: bytes in, responses out. Knows nothing of
// sockets, so every framing rule can be tested, and fuzzed, on plain strings.
class RequestStream {
  public:
    explicit RequestStream(RouteTable routes) : routes_(routes) {}

    // Answers the complete requests at the front of input in order, appending the
    // responses to output, and returns how many bytes of input it used. Bodies are
    // consumed as they come; what it leaves is the start of a header, of a chunk line
    // or of a trailer section that is not complete yet (each bounded): hand it back
    // with more bytes. Stops early once output reaches outputHighWater.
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
    void refuse(Refusal refusal, bool headRequest, std::string& output);
    struct ChunkUnit {
        std::optional<Refusal> refusal;
        std::size_t length = 0; // 0 while it is not complete
    };
    ChunkUnit chunkUnit(std::string_view rest) const;

    RouteTable routes_;
    std::optional<RequestParser> parser_;
    std::string savedMethod_, savedTarget_; // while a body is still coming
    bool finished_ = false;
    bool refused_ = false;
    bool continueOwed_ = false; // a 100 once this feed ends with the body still to come
};

} // namespace http
