#pragma once

#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A chunk-size line with its extensions: far more than any client sends, small enough
// that an unfinished one costs little while its body deadline runs.
inline constexpr std::size_t maxChunkLineBytes = 4 * 1024;
// Past this much output from one feed, stop responding and let the client read first.
inline constexpr std::size_t outputHighWater = 64 * 1024;

// Where one response ends in the output, and the request it answers in the input.
struct Boundary {
    std::size_t output;
    std::size_t input;
};

// The protocol state of one connection: bytes in, responses out. Knows nothing of
// sockets, so every framing rule can be tested, and fuzzed, on plain strings.
class RequestStream {
  public:
    explicit RequestStream(RouteTable routes) : routes_(routes) {}

    // Responds to the complete requests at the front of input in order, appending the
    // responses to output, and returns how many bytes of input it used. Bodies are
    // consumed as they come; what it leaves is the start of a header, of a chunk line
    // or of a trailer section that is not complete yet (each bounded): hand it back
    // with more bytes. Stops early once output reaches outputHighWater. With
    // boundaries, appends where each response ends (the last one at the end of output).
    std::size_t feed(std::string_view input, std::string& output,
                     std::vector<Boundary>* boundaries = nullptr);

    // Back to the boundary after a response, to read the requests after it again: the
    // responses to them were dropped unsent. Only at such a boundary.
    void rewind() {
        parser_.reset();
        finished_ = refused_ = continueOwed_ = false;
    }

    // No more requests will be read: the connection ends once the output is sent.
    bool finished() const { return finished_; }
    // Finished by refusing a request, while the client may still be sending: read and
    // drop what comes before closing, or the client may see a reset instead of the
    // response.
    bool refused() const { return refused_; }
    // Holds nothing of a request: the connection is idle.
    bool betweenRequests() const { return !parser_; }
    bool inBody() const { return parser_ && parser_->is_header_done(); }

  private:
    void respond(std::string& output, std::string_view method, std::string_view target);
    void endRequest();
    void refuse(Status refusal, bool headRequest, std::string& output);
    // What Beast is handed next, once it is complete: the header, or a unit of a chunked
    // body. Each is judged as its bytes arrive, before Beast reads it.
    struct Unit {
        std::optional<Status> refusal;
        std::size_t length = 0; // 0 while it is not complete
        bool whole = false;     // Beast must take all of it: a chunk unit
    };
    Unit headerUnit(std::string_view rest) const;
    Unit bodyUnit(std::string_view rest) const;
    Unit chunkUnit(std::string_view rest) const;

    RouteTable routes_;
    std::optional<RequestParser> parser_;
    std::string savedMethod_, savedTarget_; // while a body is still coming
    bool finished_ = false;
    bool refused_ = false;
    bool continueOwed_ = false; // a 100 once this feed ends with the body still to come
};

} // namespace http
