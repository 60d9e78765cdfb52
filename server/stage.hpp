#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace server {

using Clock = std::chrono::steady_clock;

// How long a connection may wait in each stage before it is dropped: a stage's timeout.
// The moment it runs out is the connection's deadline. (A limit, in this code, is a
// number of bytes.)
struct Timeouts {
    std::chrono::milliseconds header{10'000}; // first byte (or connect) to end of header
    std::chrono::milliseconds body{30'000};   // end of header to end of body
    std::chrono::milliseconds idle{60'000};   // keep-alive wait for the next request
    std::chrono::milliseconds write{10'000};  // a client not taking its response
    std::chrono::milliseconds drain{5'000};   // reading what follows a refused request
};

// Where a connection stands. Every stage but the last two is a wait with a deadline,
// which is set when the stage is entered, not at every read, so trickling bytes does
// not extend it:
//
//   connect -> header -> (body) -> serving -> idle | header | writing | draining ...
//
// - header: part of a request header is kept, or nothing yet on a new connection.
//   Past its deadline: closed.
// - body: the header is in, the body is not. Past its deadline: closed.
// - idle: nothing of a request is kept after at least one response. Once it has lasted
//   as long as a write may, the kernel's send queue is looked at once: responses still
//   lying there mean a client that stopped reading, which is reset. Otherwise closed
//   at the idle deadline.
// - writing: a response did not fit into the socket. Past its deadline: reset, so the
//   kernel drops what it holds for a client that takes nothing.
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
        return timeouts.write;
    case Stage::draining:
        return timeouts.drain;
    case Stage::serving:
    case Stage::closed:
        return std::chrono::milliseconds::max();
    }
    std::abort(); // not a Stage
}

} // namespace server
