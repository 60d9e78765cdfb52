#pragma once

#include "http/router.hpp"
#include "server/stage.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace server {

class Listener;
class Worker;

// The listener and one worker per thread. The listener's thread deals new connections
// out to the workers in turn, so that a burst spreads evenly over the CPUs.
class Server {
  public:
    Server(http::RouteTable routes, unsigned threads, Timeouts timeouts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // See Listener: ":8080" is every interface. Throws std::system_error.
    void listen(std::string_view address);
    unsigned short port() const;

    // Serves until stop() (then returns) or until accepting fails for good (then throws).
    void run();
    // Safe from any thread.
    void stop();

  private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<Listener> listener_;
};

// CPUs this process may run on: the affinity mask, so taskset and cgroup cpusets count.
unsigned usableCpus();

} // namespace server
