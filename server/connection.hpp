#pragma once

#include "http/request_stream.hpp"
#include "server/stage.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// The width of a connection's count of looks that found nothing taken: a client that has
// taken much may take nothing for up to longestWrite, hundreds of looks.
inline constexpr int lookCounterBits = 16;
static_assert(looksPerWrite < (1 << lookCounterBits),
              "the count of looks must reach looksPerWrite, or a client would never be reset");

// What happens to a connection next, once it has handled an event or a turn, or the
// sweep has looked at its deadline.
enum class Next : std::uint8_t {
    wait,     // nothing until the socket reports again (or the sweep finds its deadline)
    nextTurn, // used its whole turn with work left: another turn after the other connections
    close,    // done, or a deadline passed: an orderly close
    reset,    // a client that takes nothing, or out of memory while serving it: drop it, and
              // what the kernel holds for it
};

// How a socket is closed.
enum class Close : bool {
    orderly, // the client reads everything sent, then the end of the stream
    reset,   // the client gets a RST, and the kernel drops what it still holds for it
};

// What the kernel took of a send.
enum class Sent : std::uint8_t {
    all,
    part,   // the client is not keeping up: the rest is kept for it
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
    // Writing a response the kernel took only part of, the rest kept.
    bool keepsOutput() const { return stage_ == Stage::writing; }
    // The input and output it keeps between events, in bytes of memory, and what the
    // kernel holds for it while its client is behind.
    std::size_t kept() const;
    // What the client has taken in all: what its TCP has acknowledged.
    std::uint64_t takenSoFar() const;

    // The owning worker's list of its connections; the connection never looks at them.
    Connection* prev = nullptr;
    Connection* next = nullptr;

  private:
    Next handle(std::uint32_t events, Clock::time_point now, const Timeouts& timeouts);
    Next outOfMemory();
    void releaseKeptOutput();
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
    bool readTaken(std::uint64_t& taken) const;
    void keepInput(const char* input, std::size_t size);
    void releaseKeptInput();
    void startTakeWindow(Clock::time_point now);
    bool tookEnough(std::size_t bytes, Clock::time_point now, const Timeouts& timeouts);

    int socket_;
    http::RequestStream stream_;
    std::string keptInput_;  // input kept between events: the start of a request, or
                             // requests not responded to yet while the output was full
    std::string keptOutput_; // output the client has not taken yet
    Clock::time_point deadline_;
    std::uint32_t drainedBytes_ = 0;    // read and dropped while draining, over all its events
    std::uint32_t takenInWindow_ = 0;   // taken by a client that is behind, in this take window
    std::uint32_t takeWindowStart_ = 0; // in milliseconds of the clock, modulo 2^32
    std::uint32_t taken_ = 0;           // what the client had taken at the last look
    Stage stage_ = Stage::header;
    bool readable_ : 1 = false;      // the socket may hold unread bytes, or an unread FIN
    bool peerClosed_ : 1 = false;    // epoll saw the client's FIN: read on until recv says so
    bool unservedInput_ : 1 = false; // the kept input holds requests not responded to yet
    bool responded_ : 1 = false;     // has sent at least one response
    bool queueLooked_ : 1 = false;   // this idle wait has looked at the kernel's send queue
    // Behind on its responses: its take window runs, and what the kernel holds for it
    // is counted under the ceiling, until it has caught up.
    bool behind_ : 1 = false;
    // Looks in a row that found nothing taken; a client is reset at its patience.
    std::uint16_t nothingTakenLooks_ : lookCounterBits = 0;
};

// The input and output all connections of the process keep between events, with what
// the kernel holds for each of them that is behind, in bytes of memory: what the
// workers together hold under the ceiling.
std::size_t keptInProcess();

} // namespace server
