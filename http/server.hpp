#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace http {

// How long each stage of a connection may take before it is closed.
inline constexpr std::chrono::seconds headerTimeout{10}; // first byte to end of header
inline constexpr std::chrono::seconds bodyTimeout{30};   // end of header to end of body
inline constexpr std::chrono::seconds idleTimeout{60};   // keep-alive wait for a request
inline constexpr std::chrono::seconds writeTimeout{10};  // client not reading its answer
inline constexpr std::chrono::seconds lingerTimeout{5};  // draining after a bad request

struct Worker;

// The listener and one event loop per thread. Each connection lives on one loop for
// its whole life, so nothing on the request path is shared between threads.
class Server {
  public:
    Server(RouteTable routes, unsigned threads);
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
    boost::asio::awaitable<void> acceptConnections();
    void handOff(int fd);

    RouteTable routes_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::size_t nextWorker_ = 0;
    std::exception_ptr failure_;
};

// CPUs this process may run on: the affinity mask, so taskset and cgroup cpusets count.
unsigned usableCpus();

} // namespace http
