#pragma once

#include "http/request_stream.hpp"
#include "server/stage.hpp"
#include "server/take_watch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace server {

// One recv asks for this much: a few dozen pipelined requests, or a browser's request
// with its cookies, in one call. Small on purpose: a connection whose client is behind
// on its responses carries what it has read and not yet responded to, and reads nothing
// more until the client has caught up, so that the rest of what it pipelines waits in
// the kernel's receive buffer (bounded by the kernel) instead of in this process. What
// it carries is therefore at most one read and an unfinished unit, however much it sends.
inline constexpr std::size_t readSize = 4 * 1024;

// What a refused client may still send before the connection is closed regardless:
// a body in flight under the 1 MiB body limit fits.
inline constexpr std::uint32_t maxDrainBytes = 1024 * 1024;
// Counted in 32 bits, and a read adds at most readSize past the bound.
static_assert(maxDrainBytes <= std::numeric_limits<std::uint32_t>::max() - readSize);

// What happens to a connection next, once it has handled an event or a turn, or the
// sweep has looked at its deadline. It closes in one of the two ways of Close.
enum class Next : std::uint8_t {
    wait,         // nothing until the socket reports again (or the sweep finds its deadline)
    nextTurn,     // used its whole turn with work left: another turn after the other connections
    closeOrderly, // done, or a deadline passed
    closeReset,   // a client that takes nothing, or out of memory while serving it
};

// How a socket is closed.
enum class Close : bool {
    orderly, // the client reads everything sent, then the end of the stream
    reset,   // the client gets a RST, and the kernel drops what it still holds for it
};

// What the kernel took of a send.
enum class Sent : std::uint8_t {
    all,
    part,   // the client is not keeping up: the rest is untaken output
    failed, // the connection is gone
};

// One client socket and its protocol state. It reads, responds and writes when told
// that the socket is ready, and says what should happen next; the worker that owns it
// keeps the list of connections, the turns and the deadlines' cadence.
class Connection {
  public:
    // now: the moment, for the deadlines; the worker reads the clock for each call.
    Connection(int socket, http::RouteTable routes, Clock::time_point now,
               const Timeouts& timeouts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket reported readiness (epoll's event bits).
    Next onEvent(std::uint32_t events, Clock::time_point now, const Timeouts& timeouts);
    // Its next turn has come, after it used a whole one.
    Next takeTurn(Clock::time_point now, const Timeouts& timeouts);
    // Whether a waiting stage has outlived its deadline: wait, close or reset.
    Next check(Clock::time_point now, const Timeouts& timeouts);
    void close(Close how);

    bool closed() const { return stage_ == Stage::closed; }
    // Waiting, not being served: the worker may reset it (a connection being served may
    // be waiting for its turn in the worker's lists).
    bool waiting() const { return stage_ != Stage::serving && stage_ != Stage::closed; }
    // Writing a response the kernel took only part of, the rest untaken output.
    bool writing() const { return stage_ == Stage::writing; }
    // What it holds between events, counted under the ceiling: its carried input and
    // untaken output, in bytes of memory, and what the kernel holds for it while its
    // client is behind.
    std::size_t held() const;
    // What the client has taken in all: what its TCP has acknowledged.
    std::uint64_t takenSoFar() const;
    // Waiting for its next request, its client not behind on its responses: a
    // connection that may give way (closed as at its idle timeout) to a client waiting
    // for a descriptor. Since when it has waited; nothing where it is not such a wait.
    std::optional<Clock::time_point> idleSince(const Timeouts& timeouts) const {
        if (stage_ != Stage::idle || behind_) return std::nullopt;
        // The deadline is the first look at the kernel's queue, then the idle timeout.
        return deadline_ -
               (queueLooked_ ? timeouts.idle : std::min(timeouts.idle, lookInterval(timeouts)));
    }

    // The owning worker's list of its connections; the connection never looks at them.
    Connection* prev = nullptr;
    Connection* next = nullptr;

  private:
    Next handle(std::uint32_t events, Clock::time_point now, const Timeouts& timeouts);
    Next outOfMemory();
    void releaseUntakenOutput();
    void setBehind(bool behind);
    Next serve(Clock::time_point now, const Timeouts& timeouts);
    Sent send(std::string& output, const std::vector<http::Boundary>& boundaries,
              std::size_t& used);
    Next flush(Clock::time_point now, const Timeouts& timeouts);
    Next finish(Clock::time_point now, const Timeouts& timeouts);
    Next drain();
    Next wait(Stage stage, Clock::time_point now, const Timeouts& timeouts);
    Stage waitingStage() const;
    Next checkIdle(Clock::time_point now, const Timeouts& timeouts);
    Next lookAtClient(Clock::time_point now, const Timeouts& timeouts);
    void behindFrom(Clock::time_point now);
    void carryInput(const char* input, std::size_t size);
    void releaseCarriedInput();

    int socket_;
    http::RequestStream stream_;
    std::string carriedInput_;  // input carried from one event to the next: the start of a
                                // request, or requests not responded to yet while the
                                // output was full
    std::string untakenOutput_; // output the client has not taken yet
    Clock::time_point deadline_;
    std::uint32_t drainedBytes_ = 0; // read and dropped while draining, over all its events
    TakeWatch watch_;                // while its client is behind
    Stage stage_ = Stage::header;
    bool readable_ : 1 = false;      // the socket may hold unread bytes, or an unread FIN
    bool peerClosed_ : 1 = false;    // epoll saw the client's FIN: read on until recv says so
    bool unservedInput_ : 1 = false; // the carried input holds requests not responded to yet
    bool responded_ : 1 = false;     // has sent at least one response
    bool queueLooked_ : 1 = false;   // this idle wait has looked at the kernel's send queue
    // Behind on its responses: its take window runs, and what the kernel holds for it
    // is counted under the ceiling, until it has caught up.
    bool behind_ : 1 = false;
};

} // namespace server
