#pragma once

#include "http/router.hpp"
#include "server/connection.hpp"
#include "server/stage.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace server {

class Listener;

// One thread with its own edge-triggered epoll loop, which accepts its connections
// itself from the listening socket all workers share. A socket is registered once and
// never re-armed, and each connection lives on the worker that accepted it for its
// whole life, so nothing on the request path is shared between threads.
class Worker {
  public:
    // keptOutputCeiling: this worker's part of the server's ceiling on kept output.
    Worker(http::RouteTable routes, const Timeouts& timeouts, std::size_t keptOutputCeiling);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Serves the connections it accepts from `listener` until stop(), beside the other
    // `workers` (itself among them). If the loop fails (accepting failed for good),
    // `ended` is set and notified, and failure() says why.
    void start(Listener& listener, const std::vector<std::unique_ptr<Worker>>& workers,
               std::atomic<bool>& ended);
    // From any thread: end the loop; join() waits for it.
    void stop();
    void join();
    std::exception_ptr failure() const { return failure_; }

  private:
    void run();
    void loop();
    void acceptWaiting(std::size_t count);
    void listen(bool on);
    void stepBackIfAhead();
    // Out of descriptors or memory: clients wait for a descriptor to be freed.
    bool waitingForDescriptors() const;
    void adopt(int socket);
    void dispatch(Connection& connection, Next next);
    void close(Connection& connection, Close how);
    void sweep(Clock::time_point now);
    void shed();
    void releaseFreedMemory();
    void reap();
    void wake();

    http::RouteTable routes_;
    Timeouts timeouts_;
    std::size_t keptOutputCeiling_;
    std::size_t keptOutputPeak_ = 0;     // the most kept output since memory was last released
    std::size_t closedSinceRelease_ = 0; // connections closed since then
    int epoll_ = -1;
    int wake_ = -1; // an eventfd: stop writes to it
    std::atomic<bool> stopping_{false};
    std::atomic<bool>* ended_ = nullptr;
    std::exception_ptr failure_;

    Listener* listener_ = nullptr;
    const std::vector<std::unique_ptr<Worker>>* workers_ = nullptr;
    // Its open connections, for the other workers to read; on a cache line of its own,
    // since it changes with every connection.
    alignas(64) std::atomic<std::size_t> open_{0};
    bool listening_ = false;         // the listening socket is in this worker's epoll
    Clock::time_point retryAt_;      // when not: when to try accepting again regardless
    std::size_t closedThisPass_ = 0; // descriptors freed since accepting was last tried

    Connection* connections_ = nullptr; // every open connection, for the sweep
    std::size_t connectionCount_ = 0;
    std::vector<Connection*> waitingForTurn_; // used a whole turn with work left
    std::vector<Connection*> takingTurn_;     // those having their next turn now
    std::vector<Connection*> graveyard_;      // closed, freed once no event can name them
    std::vector<Connection*> shedding_;       // behind on their responses, when over the ceiling
    std::thread thread_;
};

} // namespace server
