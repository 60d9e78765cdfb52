#pragma once

#include "http/limits.hpp"
#include "http/status.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The rules a header, and each unit of a chunked body, is judged by before Beast reads
// it: the bytes that could be read two ways, the lines one line decides, the limits.
// Judged as the bytes arrive, so that a request is refused as soon as the bytes that
// decide it are in, whatever way they were cut.

namespace http {

// RFC 9110 section 5.6.2: the characters of a method or a field name.
constexpr bool tokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What Beast is handed next, once all its bytes have come: the header, or a unit of a
// chunked body. Each is judged as its bytes arrive, before Beast reads it.
struct Unit {
    std::optional<Status> refusal;
    std::size_t length = 0; // 0 while it is not complete
    bool exact = false;     // Beast must take all of it: a chunk unit
};

// What the header lines so far have said that a later line is judged against.
struct HeaderFacts {
    bool http10 : 1 = false; // else HTTP/1.1
    bool contentLength : 1 = false;
    bool transferEncoding : 1 = false;
    bool host : 1 = false;
};

// The unit under way, the header or a unit of a chunked body, judged as its bytes
// arrive, each byte looked at once however the bytes are cut: a look goes on where the
// last one stopped. Each look is handed all that has come of the unit so far, from its
// first byte (what the last look saw, and more), and says its length once it is
// complete, a refusal as soon as the bytes so far decide one (or the limit does), or
// neither while more may come.
class UnitJudge {
  public:
    Unit header(std::string_view rest);
    // When Beast stands before a chunk line; afterChunkData: a chunk's data came before
    // it, and its CRLF comes first.
    Unit chunk(std::string_view rest, bool afterChunkData);

  private:
    // Small: every connection holds one.
    std::uint16_t lineStart_ = 0; // the header's line under way; the trailer section's start
    std::uint16_t scanned_ = 0;   // up to here the unit holds nothing left to judge
    HeaderFacts facts_;           // the header's
};
static_assert(maxCarriedInput <= 0xffff, "a unit judge counts in 16 bits");

} // namespace http
