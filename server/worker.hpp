#pragma once

#include "http/router.hpp"
#include "server/connection.hpp"
#include "server/stage.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace server {

class Worker;

// The one ceiling on what the connections of all workers keep between events, input and
// output, and the shedding past it. Each worker resets its own connections only, those
// that cost most for what their clients took: kept bytes per byte taken, in levels (four
// to a doubling). A level all workers share says which of them go now: it starts above
// every connection and falls to the highest any worker still has only once every worker
// has reset its own at the current one. So the order is the process's, whichever worker
// a connection is on, and clients cannot aim at one worker's part.
struct Ceiling {
    static constexpr int notShedding = std::numeric_limits<int>::max();
    static constexpr int noneLeft = std::numeric_limits<int>::min();
    explicit Ceiling(std::size_t ceiling) : bytes(ceiling) {}
    const std::size_t bytes;
    std::atomic<int> level{notShedding};
    std::atomic<std::int64_t> loweredAt{0}; // when the level last fell, in milliseconds
    std::vector<Worker*> workers;           // all of them, set before any starts
};

// One thread with its own edge-triggered epoll loop. A socket is registered once and
// never re-armed, and each connection lives on one worker for its whole life, so
// nothing on the request path is shared between threads but the count of what is kept
// for the ceiling (an atomic, touched only when a connection keeps or releases heap
// memory). The inbox and the shedding marks are all that another thread touches.
class Worker {
  public:
    // ceiling: shared by all workers, and outlives them.
    Worker(http::RouteTable routes, const Timeouts& timeouts, Ceiling& ceiling);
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
    void shedAtLevel(int level);
    void lowerLevel(int level, Clock::time_point now);
    void releaseFreedMemory();
    void reap();
    void wake();

    http::RouteTable routes_;
    Timeouts timeouts_;
    Ceiling& ceiling_;
    std::atomic<int> shedAt_{Ceiling::notShedding};   // the level it last reset its own at
    std::atomic<int> highestLeft_{Ceiling::noneLeft}; // its highest level below that one
    std::atomic<bool> resetAtLevel_{false};           // whether that reset any
    std::int64_t sweepMilliseconds_ = 0;              // how often the level may fall
    std::size_t keptPeak_ = 0; // the most kept in the process since memory was last released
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
    // At or above the level past the ceiling, with their own levels.
    std::vector<std::pair<int, Connection*>> shedding_;
    std::thread thread_;
};

} // namespace server
