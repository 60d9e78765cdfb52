#pragma once

#include "http/router.hpp"
#include "server/stage.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class Listener;
class Worker;
struct Ceiling;

// The ceiling on what all connections of the process together hold for clients between
// events, input and output, in bytes. A connection holds at most the untaken part of
// one response (at most maxResponseBytes) and one read of requests not responded to yet
// behind an unfinished unit, and each that is behind counts what the kernel holds for
// it too (behindKernelBytes), so this lets 1,024 clients fall behind at once with
// nothing but what the kernel holds, and at least 580 whatever they hold (the
// documented-limits test keeps both figures true); past it, those that hold most for
// what they have taken are reset first. 64 MiB leaves the other half of the 128 MiB
// the Kubernetes manifest gives the service for itself and its idle connections.
inline constexpr std::size_t defaultHeldCeiling = 64 * 1024 * 1024;

// The listening socket and one worker per thread, each accepting for itself: a new
// connection is served where it is accepted, with no hand-over between threads. The
// thread that calls run() only waits for the end.
class Server {
  public:
    Server(http::RouteTable routes, unsigned threads, Timeouts timeouts = {},
           std::size_t heldCeiling = defaultHeldCeiling);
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
    std::unique_ptr<Ceiling> ceiling_; // shared by the workers, so it outlives them
    std::vector<std::unique_ptr<Worker>> workers_;
    std::unique_ptr<Listener> listener_;
    std::atomic<bool> ended_{false}; // by stop(), or by a worker whose loop failed
};

// CPUs this process may use: the affinity mask (so taskset and cgroup cpusets count),
// and no more than its control group's CPU quota, rounded up (`podman run --cpus`, a
// Kubernetes CPU limit, systemd's CPUQuota=): more workers than that would only take
// turns on the same CPU time.
unsigned usableCpus();

// The CPU quota of the control group that /proc/self/cgroup's text (`selfCgroup`) names,
// as the cgroup file systems mounted under `cgroupRoot` give it, in whole CPUs rounded
// up; the smallest along the way up to the root. 0 where none is set or none is found.
unsigned cgroupCpuQuota(const std::string& cgroupRoot, std::string_view selfCgroup);

} // namespace server
