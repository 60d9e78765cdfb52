#pragma once

#include "http/limits.hpp"
#include "http/router.hpp"
#include "http/status.hpp"
#include "http/write.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class RequestParser;

// Where one response ends in the output, and the request it answers in the input.
struct Boundary {
    std::size_t output;
    std::size_t input;
};

// Why a feed stopped.
enum class Stop : std::uint8_t {
    wantsMore, // every complete request is responded to: what is left waits for more bytes
    highWater, // the output reached outputHighWater: feed the rest once it is sent
    finished,  // no more requests will be read: the connection ends once the output is sent
};

struct Fed {
    std::size_t used; // bytes of input used; the rest is to be kept and handed in again
    Stop stop;
};

// Where the output of a feed is cut when the client took only part of it.
struct Cut {
    std::size_t keptEnd; // keep the output up to here: the rest was never sent
    // Where in the input the requests of the dropped responses begin, to be fed again;
    // nothing when no response was dropped.
    std::optional<std::size_t> feedAgainFrom;
};

// How a header is read. The fast path takes the plain requests nearly every client
// sends (HTTP/1.1, no body, Host and a plain Connection the only fields that count), in
// one pass once the header is complete, and hands everything else to the full path:
// judged line by line as it arrives, then read by Beast. Both respond alike to
// whatever the fast path takes; `full` exists to show that, side by side.
enum class Parsing : bool { fast, full };

// The protocol state of one connection: bytes in, responses out. Knows nothing of
// sockets, so every framing rule can be tested, and fuzzed, on plain strings.
class RequestStream {
  public:
    explicit RequestStream(RouteTable routes, Parsing parsing = Parsing::fast);
    ~RequestStream();
    RequestStream(const RequestStream&) = delete;
    RequestStream& operator=(const RequestStream&) = delete;

    // Responds to the complete requests at the front of input in order, appending the
    // responses to output, and says how many bytes of input it used and why it stopped.
    // Bodies are consumed as they come; what it leaves is the start of a header, of a
    // chunk line or of a trailer section that is not complete yet (at most maxKeptInput
    // bytes): hand it back with more bytes. With boundaries, appends where each response
    // ends (the last one at the end of output).
    Fed feed(std::string_view input, std::string& output,
             std::vector<Boundary>* boundaries = nullptr);

    // The client took only the first `sent` bytes of the last feed's output. Keeps the
    // responses up to the one it took part of (the first, if it took nothing); the
    // responses after it were never seen by anyone: they are dropped, and their requests
    // given back, the stream standing before them again.
    Cut keepUpTo(std::size_t sent, const std::vector<Boundary>& boundaries);

    // Refuses the request under way, or the next one, with what has come of it so far
    // (kept): the same refusal a feed sends, its body left out for HEAD. The stream is
    // finished and refused.
    void refuse(Status refusal, std::string_view kept, std::string& output);

    // No more requests will be read: the connection ends once the output is sent.
    bool finished() const { return finished_; }
    // Finished by refusing a request, while the client may still be sending: read and
    // drop what comes before closing, or the client may see a reset instead of the
    // response.
    bool refused() const { return refused_; }
    // Holds nothing of a request: the connection is idle.
    bool betweenRequests() const { return !parsing_; }
    bool inBody() const;

  private:
    RequestParser& parser();
    const RequestParser& parser() const;
    void startRequest();
    void endRequest();
    void rewind();
    HeadRequest headRequestSoFar(std::string_view rest) const;
    // What a request's header said that its response depends on.
    struct Said {
        std::string_view method;
        std::string_view target;
        std::uint8_t version; // 10 or 11
        bool keepAlive;
    };
    void respond(std::string& output, const Said& said);
    std::size_t fastHeader(std::string_view rest, Said& said) const;
    void refuse(Status refusal, HeadRequest headRequest, std::string& output);
    // What Beast is handed next, once all its bytes have come: the header, or a unit of
    // a chunked body. Each is judged as its bytes arrive, before Beast reads it.
    struct Unit {
        std::optional<Status> refusal;
        std::size_t length = 0; // 0 while it is not complete
        bool exact = false;     // Beast must take all of it: a chunk unit
    };
    Unit headerUnit(std::string_view rest) const;
    Unit bodyUnit(std::string_view rest) const;
    Unit chunkUnit(std::string_view rest) const;

    // The parser of the request under way, built in place for each request: by value, so
    // that an idle connection holds nothing on the heap, and opaque, so that Beast's
    // headers stay in the stream's .cpp. Its size is checked there.
    static constexpr std::size_t parserBytes = 128;
    alignas(8) unsigned char parserRoom_[parserBytes];

    RouteTable routes_;
    std::string savedMethod_, savedTarget_; // while a body is still coming
    bool parsing_ = false;                  // a parser stands in parserRoom_
    bool fastPath_;                         // Parsing::fast
    bool finished_ = false;
    bool refused_ = false;
    bool continueOwed_ = false; // a 100 once this feed ends with the body still to come
};

} // namespace http
