#pragma once

#include "server/stage.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

// The policy for a client that is behind on its responses: it keeps its connection while
// it takes them, and is reset once it has taken nothing for its patience, or less than
// the minimum rate over a take window. Judged on what its TCP has acknowledged, looked
// at a tenth of the take timeout apart; the stages say when a client is behind.

namespace server {

// How often what a client behind on its responses has taken is looked at.
inline std::chrono::milliseconds lookInterval(const Timeouts& timeouts) {
    return timeouts.take / looksPerTake;
}

// The width of the count of looks that found nothing taken: a client that has taken
// much may take nothing for up to longestTake, hundreds of looks.
inline constexpr int lookCounterBits = 16;
static_assert(looksPerTake < (1 << lookCounterBits),
              "the count of looks must reach looksPerTake, or a client would never be reset");

// How many looks in a row may find that a client which has taken `taken` bytes so far
// took nothing, before it is reset.
unsigned patientLooks(std::uint64_t taken, const Timeouts& timeouts);

// What the client of a socket has taken so far: what its TCP has acknowledged; nothing
// where the kernel does not say.
std::optional<std::uint64_t> takenBy(int socket);

// What the kernel's send queue still holds for the client of a socket: 0 where the
// kernel does not say.
int queuedFor(int socket);

// One client's watch while it is behind on its responses. Counts in 32 bits, modulo
// 2^32: only differences between two looks count, and a take window is far shorter
// than 49 days.
class TakeWatch {
  public:
    // The client is behind from now on: counted from what it has taken so far.
    void start(std::optional<std::uint64_t> taken, Clock::time_point now);
    // A look at what it has taken so far: whether it keeps its connection.
    bool keeps(std::optional<std::uint64_t> taken, Clock::time_point now, const Timeouts& timeouts);
    // The look that found it behind counts as one without progress: it cannot tell.
    void lookedWithoutProgress() { nothingTakenLooks_ = 1; }

  private:
    bool tookEnough(std::uint32_t bytes, Clock::time_point now, const Timeouts& timeouts);
    void startWindow(Clock::time_point now);

    std::uint32_t takenInWindow_ = 0; // taken in this take window
    std::uint32_t windowStart_ = 0;   // in milliseconds of the clock
    std::uint32_t taken_ = 0;         // what the client had taken at the last look
    // Looks in a row that found nothing taken; a client is reset at its patience.
    std::uint16_t nothingTakenLooks_ = 0;
};

} // namespace server
