#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace server {

using Clock = std::chrono::steady_clock;

// How long a connection may wait in each stage before it is dropped: a stage's timeout.
// The moment it runs out is the connection's deadline. (A limit, in this code, is a
// number of bytes.) And the rate below which a client behind on its responses is
// dropped.
struct Timeouts {
    std::chrono::milliseconds header{10'000}; // first byte (or connect) to end of header
    std::chrono::milliseconds body{30'000};   // end of header to end of body
    std::chrono::milliseconds idle{60'000};   // keep-alive wait for the next request
    std::chrono::milliseconds take{10'000};   // a client taking nothing of its responses
    std::chrono::milliseconds drain{5'000};   // reading what follows a refused request
    // A client that takes its responses keeps its connection, but over each such window
    // it must take at least minTakeRate bytes per second on average, or it could hold
    // the connection for ever with a byte now and then: far below any real link, far
    // above a trickle.
    std::chrono::milliseconds takeWindow{30'000};
    std::uint32_t minTakeRate = 1024;
    // A client whose kernel took more of its responses than the take timeout lets it
    // read at minTakeRate may take nothing for that much longer, up to this: a receive
    // buffer goes back to the window only in whole pieces, up to all it holds at once
    // (some 340 KB with a 1 MiB buffer, which a 1 KB/s reader empties in under 6 minutes).
    std::chrono::milliseconds longestTake{300'000};
};

// While a client is behind on its responses, what it has taken is looked at this many
// times per take timeout; it is reset once that many looks in a row found nothing
// taken.
inline constexpr int looksPerTake = 10;

// Where a connection stands. Every stage but the last two is a wait with a deadline,
// which is set when the stage is entered, not at every read, so trickling bytes does
// not extend it; a client behind on its responses is judged by what it takes instead:
//
//   connect -> header -> (body) -> serving -> idle | header | writing | draining ...
//
// - header: part of a request header is kept, or nothing yet on a new connection.
//   Past its deadline: closed.
// - body: the header is in, the body is not. Past its deadline: closed.
// - idle: nothing of a request is kept after at least one response. A moment after it
//   began (a tenth of the take timeout) the kernel's send queue is looked at: if it is
//   empty, the connection is closed at the idle deadline. Responses still lying there
//   mean a client that is behind on them, and it is watched as in writing until the
//   queue is empty.
// - writing: a response did not fit into the socket, and the rest is kept. While a
//   client is behind, what its TCP has acknowledged is looked at each tenth of the write
//   timeout: it keeps its connection as long as it takes more, and is reset (so that the
//   kernel drops what it holds for it) once it has taken nothing for its patience, or
//   less than minTakeRate over a take window. The patience is the take timeout, or the
//   time all it has taken so far lasts at minTakeRate if that is longer (its kernel may
//   hold all of it unread, and says nothing until a whole piece is read), at most
//   longestTake.
// - draining: the last response is out and the write side shut; what the client still
//   sends is read and dropped (at most maxDrainBytes), so that closing does not become
//   a reset that destroys the response before it is read. Past its deadline: closed.
// - serving: being served, or waiting for its next turn after using a whole one. It
//   has no deadline and the sweep passes it by: a connection with input still unread
//   is never timed out, and it enters a waiting stage, with a fresh deadline, only when
//   it really waits. Each completed response ends the stage it was in, so the next
//   request gets its own clock.
// - closed: the socket is closed; the object lives on until no event can name it.
enum class Stage : std::uint8_t { header, body, idle, writing, draining, serving, closed };

// How long a waiting stage may last; serving and closed never time out.
inline std::chrono::milliseconds stageTimeout(const Timeouts& timeouts, Stage stage) {
    switch (stage) {
    case Stage::header:
        return timeouts.header;
    case Stage::body:
        return timeouts.body;
    case Stage::idle:
        return timeouts.idle;
    case Stage::writing:
        return timeouts.take;
    case Stage::draining:
        return timeouts.drain;
    case Stage::serving:
    case Stage::closed:
        return std::chrono::milliseconds::max();
    }
    std::abort(); // not a Stage
}

} // namespace server
