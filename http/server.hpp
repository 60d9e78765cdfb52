#pragma once

#include "http/router.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace http {

// How long each stage of a connection may take before it is closed.
struct Timeouts {
    std::chrono::milliseconds header{10'000}; // first byte (or connect) to end of header
    std::chrono::milliseconds body{30'000};   // end of header to end of body
    std::chrono::milliseconds idle{60'000};   // keep-alive wait for the next request
    std::chrono::milliseconds write{10'000};  // a client not reading its answer
    std::chrono::milliseconds linger{5'000};  // draining after a bad request
};

struct Worker;

// The listener and one event loop per thread. Each connection lives on one loop for
// its whole life, so nothing on the request path is shared between threads.
class Server {
  public:
    Server(RouteTable routes, unsigned threads, Timeouts timeouts = {});
    ~Server();

    // ":8080" binds every interface, through one dual-stack socket where the system
    // has IPv6; "host:port" binds that address, and port 0 picks a free one.
    // Throws std::system_error, worded by the call that failed.
    void listen(std::string_view address);
    unsigned short port() const;

    // Serves until stop() (then returns) or until accepting fails for good (then throws).
    void run();
    // Safe from any thread.
    void stop();

  private:
    void accept();

    std::vector<std::unique_ptr<Worker>> workers_;
    boost::asio::io_context context_; // only to set up the listener
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::atomic<bool> stopping_{false};
};

// CPUs this process may run on: the affinity mask, so taskset and cgroup cpusets count.
unsigned usableCpus();

} // namespace http
