#pragma once

#include "http/router.hpp"
#include "server/connection.hpp"
#include "server/stage.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace server {

class Listener;
class Worker;

// The one ceiling on what the connections of all workers hold between events, input and
// output, and the shedding past it. Each worker resets its own connections only, those
// that cost most for what their clients took: held bytes per byte taken, in levels (four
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

// The sweep walks every connection, so it runs now and then rather than on every
// pass: often enough that a deadline is kept to within a quarter of the shortest one
// (and at most a second late), and that a client behind on its responses is looked at
// as often as it should be; rarely enough to cost nothing measurable.
Clock::duration sweepInterval(const Timeouts& timeouts);

// One thread with its own edge-triggered epoll loop, which accepts its connections
// itself from the listening socket all workers share. A socket is registered once and
// never re-armed, and each connection lives on the worker that accepted it for its
// whole life, so nothing on the request path is shared between threads but the count
// of what is held for the ceiling (an atomic, touched only when a connection takes or
// releases heap memory). The shedding marks and the count of open connections are all
// that another thread reads.
class Worker {
  public:
    // ceiling: shared by all workers, and outlives them.
    Worker(http::RouteTable routes, const Timeouts& timeouts, Ceiling& ceiling);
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
    // Its open connections, as the other workers read them when they balance (for tests
    // as well: which worker holds how many).
    std::size_t openConnections() const { return open_.load(std::memory_order_relaxed); }

  private:
    void run();
    void loop();
    void acceptWaiting(std::size_t count);
    void listen(bool on);
    void stepOutIfAhead();
    // Holds more connections than the workers' average.
    bool aheadOfAverage() const;
    // Out of descriptors or memory: clients wait for a descriptor to be freed.
    bool waitingForDescriptors() const;
    // Closes its idle connection that has waited longest, if it has one.
    bool giveWay();
    // Serves what has come with it; whether it stays open, waiting for more.
    bool adopt(int socket);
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
    std::size_t heldPeak_ = 0; // the most held in the process since memory was last released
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
    bool steppedOut_ = false;        // out of it for a moment, ahead of the others
    Clock::time_point retryAt_;      // when not: when to try accepting, or step in, again
    std::size_t closedThisPass_ = 0; // descriptors freed since accepting was last tried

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
