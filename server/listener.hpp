#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace server {

// The listening socket, in plain POSIX.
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

    // Blocks until a connection arrives and returns its socket, non-blocking; returns
    // -1 once stop() was called. A failure that belongs to one connection is skipped;
    // running out of descriptors or memory is logged once and waited out. Throws when
    // accepting fails for good.
    int accept();

    // From any thread: wakes a blocked accept(), which returns -1.
    void stop();

  private:
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    // When accepting last ran out of resources: an episode of that is logged once.
    std::chrono::steady_clock::time_point exhaustedAt_{};
};

} // namespace server
