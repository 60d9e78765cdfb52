#pragma once

#include "http/router.hpp"
#include "server/connection.hpp"
#include "server/stage.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

// One thread with its own edge-triggered epoll loop. A socket is registered once and
// never re-armed, and each connection lives on one worker for its whole life, so
// nothing on the request path is shared between threads. The inbox is the only thing
// another thread touches.
class Worker {
  public:
    // keptOutputCeiling: this worker's part of the server's ceiling on kept output.
    Worker(http::RouteTable routes, const Timeouts& timeouts, std::size_t keptOutputCeiling);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start();
    // From the listener's thread: a new connection to serve.
    void handOver(int socket);
    // From any thread: end the loop; join() waits for it.
    void stop();
    void join();

  private:
    void run();
    void adoptInbox();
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
    int wake_ = -1; // an eventfd: handOver and stop write to it
    std::atomic<bool> stopping_{false};

    std::mutex inboxMutex_;
    std::vector<int> inbox_;    // handed over, not adopted yet
    std::vector<int> adopting_; // taken from the inbox, on this worker's thread

    Connection* connections_ = nullptr; // every open connection, for the sweep
    std::size_t connectionCount_ = 0;
    std::vector<Connection*> waitingForTurn_; // used a whole turn with work left
    std::vector<Connection*> takingTurn_;     // those having their next turn now
    std::vector<Connection*> graveyard_;      // closed, freed once no event can name them
    std::vector<Connection*> shedding_;       // behind on their responses, when over the ceiling
    std::thread thread_;
};

} // namespace server
