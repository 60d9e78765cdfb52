#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace server {

// The listening socket, in plain POSIX. Every worker accepts from it.
class Listener {
  public:
    // ":8080" binds every interface, through one dual-stack socket where the system
    // has IPv6; "host:port" binds that address ("[::1]:0" for IPv6), and port 0 picks
    // a free one. Raises the soft limit on open files to the hard one first: every
    // connection is a descriptor. Throws std::system_error, worded by the call that
    // failed ("bind: Address already in use").
    explicit Listener(std::string_view address);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    unsigned short port() const;
    // For the workers' epoll: readable while a connection waits.
    int socket() const { return socket_; }

    // What accept() returns when it has no socket.
    static constexpr int none = -1;      // no connection is waiting
    static constexpr int exhausted = -2; // out of descriptors or memory: logged once an episode

    // Takes one waiting connection, from any thread, without blocking: its socket,
    // non-blocking, with the listening socket's options; or none, or exhausted. A
    // failure that belongs to one connection is skipped. Throws when accepting fails
    // for good.
    int accept();
    // Whether the last accept ran out of descriptors or memory: then connections wait
    // for one to be freed.
    bool isExhausted() const { return exhaustedNow_.load(std::memory_order_relaxed); }

  private:
    int socket_ = -1;
    // When accepting last ran out of resources, in steady-clock ticks (0: never): an
    // episode of that is logged once.
    std::atomic<std::int64_t> exhaustedAt_{0};
    std::atomic<bool> exhaustedNow_{false};
};

} // namespace server
