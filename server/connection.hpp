#pragma once

#include "http/request_stream.hpp"
#include "server/stage.hpp"

#include <cstdint>
#include <string>

namespace server {

// What the worker does with a connection once it has handled an event or a turn.
enum class Next : std::uint8_t {
    wait,     // nothing until the socket reports again (or the sweep finds its deadline)
    nextTurn, // used its whole turn with work left: another turn after the other connections
    close,    // done: close it
    reset,    // out of memory while serving it: drop it, and what the kernel holds for it
};

// What the sweep does with a connection.
enum class Verdict : std::uint8_t {
    keep,
    close, // a deadline passed: an orderly close
    reset, // a client that takes nothing: drop what the kernel holds for it
};

// One client socket and its protocol state. It reads, responds and writes when told
// that the socket is ready, and says what should happen next; the worker that owns it
// keeps the list of connections, the turns and the deadlines' cadence.
class Connection {
  public:
    Connection(int socket, http::RouteTable routes, const Timeouts& timeouts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket reported readiness (epoll's event bits).
    Next onEvent(std::uint32_t events, const Timeouts& timeouts);
    // Its next turn has come, after it used a whole one.
    Next takeTurn(const Timeouts& timeouts);
    // Whether a waiting stage has outlived its deadline.
    Verdict check(Clock::time_point now, const Timeouts& timeouts);
    // Closes the socket; with reset, the client gets a RST and the kernel drops what it
    // still holds for it.
    void close(bool reset);

    bool closed() const { return stage_ == Stage::closed; }
    // Waiting on a client that is behind: how many looks in a row found it took nothing.
    bool writing() const { return stage_ == Stage::writing; }
    unsigned stalledLooks() const { return stalledLooks_; }

    // The owning worker's list of its connections; the connection never looks at them.
    Connection* prev = nullptr;
    Connection* next = nullptr;

  private:
    Next handle(std::uint32_t events, const Timeouts& timeouts);
    Next outOfMemory();
    void releaseKeptOutput();
    Next serve(const Timeouts& timeouts);
    Next flush(const Timeouts& timeouts);
    Next finish(const Timeouts& timeouts);
    Next drain();
    Next wait(Stage stage, const Timeouts& timeouts);
    Stage waitingStage() const;
    Verdict checkIdle(Clock::time_point now, const Timeouts& timeouts);
    Verdict lookAtClient(Clock::time_point now, const Timeouts& timeouts);
    void behindFrom(Clock::time_point now);
    std::uint32_t bytesAcked() const;
    void startTakeWindow(Clock::time_point now);
    bool took(std::size_t bytes, Clock::time_point now, const Timeouts& timeouts);

    int socket_;
    http::RequestStream stream_;
    std::string keptInput_;  // input kept between events: the start of a request, or
                             // requests not responded to yet while the output was full
    std::string keptOutput_; // output the client has not taken yet
    Clock::time_point deadline_;
    // Dropped while draining, over all its events; or, while the client is behind on its
    // responses, taken by it in this take window.
    std::uint32_t countedBytes_ = 0;
    std::uint32_t takeWindowStart_ = 0; // in milliseconds of the clock, modulo 2^32
    std::uint32_t acked_ = 0;           // what the client's TCP had acknowledged at the last look
    Stage stage_ = Stage::header;
    bool readable_ : 1 = false;         // the socket may hold unread bytes, or an unread FIN
    bool peerClosed_ : 1 = false;       // epoll saw the client's FIN: read on until recv says so
    bool unservedInput_ : 1 = false;    // the kept input holds requests not responded to yet
    bool responded_ : 1 = false;        // has sent at least one response
    bool queueLooked_ : 1 = false;      // this idle wait has looked at the kernel's send queue
    bool behind_ : 1 = false;           // idle with responses in the kernel's send queue
    std::uint8_t stalledLooks_ : 4 = 0; // looks in a row that found the queue no shorter
};

// The kept output of all connections on the calling thread (each worker is one thread),
// in bytes of memory: what the worker holds to its ceiling.
std::size_t keptOutputOnThisThread();

} // namespace server
