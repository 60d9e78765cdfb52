#pragma once

// The protocol state of one connection: requests in, responses out, and where the
// output is cut when its client takes only part of it.

#include "http/header_rules.hpp"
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
struct Said;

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
    std::size_t used; // bytes of input used; the rest is to be carried and handed in again
    Stop stop;
};

// Where the output of a feed is cut when the client took only part of it.
struct Cut {
    std::size_t untakenEnd; // the untaken output ends here: the rest was never sent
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
    // chunk line or of a trailer section that is not complete yet (at most maxCarriedInput
    // bytes): hand it back with more bytes. With boundaries, appends where each response
    // ends (the last one at the end of output).
    Fed feed(std::string_view input, std::string& output,
             std::vector<Boundary>* boundaries = nullptr);

    // The client took only the first `sent` bytes of the last feed's output. Keeps the
    // responses up to the one it took part of (the first, if it took nothing); the
    // responses after it were never seen by anyone: they are dropped, and their requests
    // given back, the stream standing before them again.
    Cut cutAt(std::size_t sent, const std::vector<Boundary>& boundaries);

    // Refuses the request under way, or the next one, with what has come of it so far
    // (soFar): the same refusal a feed sends, its body left out for HEAD. The stream is
    // finished and refused.
    void refuse(Status refusal, std::string_view soFar, std::string& output);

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
    void respond(std::string& output, const Said& said);
    void refuse(Status refusal, HeadRequest headRequest, std::string& output);
    Unit bodyUnit(std::string_view rest);

    // The parser of the request under way, built in place for each request: by value, so
    // that an idle connection holds nothing on the heap, and opaque, so that Beast's
    // headers stay in the stream's .cpp. Its size is checked there.
    static constexpr std::size_t parserBytes = 128;
    alignas(8) unsigned char parserRoom_[parserBytes];

    RouteTable routes_;
    std::string savedMethod_, savedTarget_; // while a body is still coming
    bool parsing_ : 1 = false;              // a parser stands in parserRoom_
    bool fastPath_ : 1;                     // Parsing::fast
    bool finished_ : 1 = false;
    bool refused_ : 1 = false;
    bool continueOwed_ : 1 = false; // a 100 once this feed ends with the body still to come
    UnitJudge unit_;                // of the request under way
};

} // namespace http
