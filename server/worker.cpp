#include "server/worker.hpp"

#include "log/log.hpp"
#include "server/held_count.hpp"
#include "server/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace server {

namespace {

// Events taken from the kernel per wait: enough that a busy worker's system call is
// shared by many ready connections, and the array stays small on the worker's stack
// (256 events are 3 KiB). A full batch means more may be ready.
constexpr int eventBatch = 256;

// Over its ceiling, a worker resets clients until it is this far under it again
// (nine tenths), so that the next response held does not bring it straight back.
constexpr std::size_t shedTo(std::size_t ceiling) {
    return ceiling / 10 * 9;
}

// Memory is released to the system once this many connections have closed since the
// last time (each took its buffers with it), or what is held fell this far from its
// peak: often enough that a burst's memory goes back, rarely enough that malloc_trim,
// which walks the whole arena, costs nothing measurable.
constexpr std::size_t closedPerRelease = 256;
constexpr std::size_t heldFallPerRelease = 1024 * 1024;

// Out of descriptors or memory, a worker stops listening and tries again as soon as it
// closes a connection. What no close of its own frees (memory, another worker's or
// another process's descriptors) it tries again this often: rarely enough not to spin
// on the same failure.
constexpr auto exhaustedRetry = std::chrono::milliseconds(100);

// A worker ahead of the others' average stays out of the listening socket's queue until
// it is no longer ahead, or this long at most: long enough for the workers that the
// same burst woke to take theirs, short enough that no connection waits on it.
constexpr auto stepOutFor = std::chrono::milliseconds(1);

[[noreturn]] void fail(const char* call) {
    logFatal(std::string(call) + ": " + std::strerror(errno));
}

} // namespace

Clock::duration sweepInterval(const Timeouts& t) {
    auto shortest = std::min({t.header / 4, t.body / 4, t.idle / 4, t.take / looksPerTake,
                              t.drain / 4, t.takeWindow / 4});
    return std::clamp<Clock::duration>(shortest, std::chrono::milliseconds(50),
                                       std::chrono::seconds(1));
}

Worker::Worker(http::RouteTable routes, const Timeouts& timeouts, Ceiling& ceiling)
    : routes_(routes), timeouts_(timeouts), ceiling_(ceiling) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    // Edge-triggered, since nothing reads it: each write is an edge that ends one wait.
    // Level-triggered, it would stay ready from the first wake-up on, and every wait
    // after it would return at once: the worker would spin for the rest of its life.
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = nullptr; // the one registration that is not a connection
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
        std::system_error error(errno, std::system_category(), wake_ < 0 ? "eventfd" : "epoll_ctl");
        if (wake_ >= 0) ::close(wake_);
        ::close(epoll_);
        throw error;
    }
}

Worker::~Worker() {
    stop();
    join();
    while (connections_)
        close(*connections_, Close::orderly);
    reap();
    ::close(epoll_);
    ::close(wake_);
}

void Worker::start(Listener& listener, const std::vector<std::unique_ptr<Worker>>& workers,
                   std::atomic<bool>& ended) {
    listener_ = &listener;
    workers_ = &workers;
    ended_ = &ended;
    listen(true);
    if (!listening_) throw std::system_error(errno, std::system_category(), "epoll_ctl");
    thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
    stopping_ = true;
    wake();
}

void Worker::join() {
    if (thread_.joinable()) thread_.join();
}

void Worker::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
}

// The listening socket in this worker's epoll, or out of it. Level-triggered and
// exclusive: a new connection wakes one waiting worker, not all, and a worker that
// is busy finds it on its next wait, if no other took it first.
void Worker::listen(bool on) {
    if (on == listening_) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = listener_;
    if (::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_->socket(), &event) == 0) {
        listening_ = on;
        if (on) steppedOut_ = false;
    }
    // Not back in (out of memory): tried again later, like an accept that ran out.
    if (!listening_) retryAt_ = Clock::now() + exhaustedRetry;
}

// Takes up to `count` waiting connections. Out of descriptors or memory, the worker
// stops listening, which would report the same waiting connection on every wait, and
// tries again when it frees a descriptor; once none waits, it listens again.
void Worker::acceptWaiting(std::size_t count) {
    bool stayed = false;
    for (std::size_t i = 0; i < count; ++i) {
        int socket = listener_->accept();
        // A client waits for a descriptor: an idle connection gives way to it, this
        // worker's own or, where it has none, another worker's.
        while (socket == Listener::exhausted && giveWay())
            socket = listener_->accept();
        if (socket == Listener::exhausted) {
            for (const auto& worker : *workers_)
                if (worker.get() != this) worker->wake();
            listen(false);
            retryAt_ = Clock::now() + exhaustedRetry;
            return;
        }
        if (socket == Listener::none) break;
        stayed = adopt(socket) || stayed;
    }
    listen(true);
    if (stayed) stepOutIfAhead();
}

// A new connection wakes the first worker in the listening socket's queue that is
// waiting, and on a machine idle at each connect that is the same one every time: a
// few clients that keep their connections, opened one after another, would all be
// served by one CPU; and in a burst, the worker that gets back to waiting first would
// take the next one too, before the others it woke have come. So a worker that keeps a
// connection and now holds more than the workers' average steps out of the queue for
// a moment, and in again at its end, at the back. A connection that is done at once (a
// request that arrived with it and asked to close) never costs this, nor the reading
// of the other workers' counts.
void Worker::stepOutIfAhead() {
    if (!aheadOfAverage()) return;
    listen(false);
    if (listening_) return; // not out (out of memory): it stays where it was
    steppedOut_ = true;
    retryAt_ = Clock::now() + stepOutFor;
}

bool Worker::aheadOfAverage() const {
    std::size_t total = 0;
    for (const auto& worker : *workers_)
        total += worker->openConnections();
    return connectionCount_ * workers_->size() > total;
}

// The idle connection that has waited longest for its next request is closed, as at its
// idle timeout: a client waiting for a descriptor is served now, not once idle clients
// time out. As a client may always be closed between requests, nothing is lost.
bool Worker::giveWay() {
    Connection* oldest = nullptr;
    Clock::time_point oldestSince{};
    for (Connection* c = connections_; c; c = c->next) {
        auto since = c->idleSince(timeouts_);
        // Newest first: among equals the later, the older.
        if (since && (!oldest || *since <= oldestSince)) {
            oldest = c;
            oldestSince = *since;
        }
    }
    if (!oldest) return false;
    close(*oldest, Close::orderly);
    return true;
}

bool Worker::waitingForDescriptors() const {
    return (!listening_ && !steppedOut_) || listener_->isExhausted();
}

bool Worker::adopt(int socket) {
    Clock::time_point now = Clock::now();
    auto* c = new (std::nothrow) Connection(socket, routes_, now, timeouts_);
    if (!c) {
        ::close(socket); // out of memory: this connection is not served, the others are
        return false;
    }
    c->next = connections_;
    if (connections_) connections_->prev = c;
    connections_ = c;
    open_.store(++connectionCount_, std::memory_order_relaxed);
    // A client's request has mostly arrived by the time its connection is accepted: it
    // is served at once, and a client that asked to close is done without ever being
    // registered. A read that finds nothing costs less than the registration saved.
    Next next = c->onEvent(EPOLLIN | EPOLLOUT, now, timeouts_);
    if (next == Next::closeOrderly || next == Next::closeReset) {
        dispatch(*c, next);
        return false;
    }
    epoll_event event{};
    // Registered once for everything: readiness that is already there is reported by
    // the first wait, and no event ever needs re-arming.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
        close(*c, Close::orderly);
        return false;
    }
    dispatch(*c, next);
    return !c->closed();
}

void Worker::dispatch(Connection& c, Next next) {
    switch (next) {
    case Next::wait:
        return;
    case Next::nextTurn:
        try {
            waitingForTurn_.push_back(&c);
        } catch (const std::bad_alloc&) {
            close(c, Close::reset); // it would never get its turn
        }
        return;
    case Next::closeOrderly:
        return close(c, Close::orderly);
    case Next::closeReset:
        return close(c, Close::reset);
    }
}

void Worker::close(Connection& c, Close how) {
    c.close(how);
    if (c.prev)
        c.prev->next = c.next;
    else
        connections_ = c.next;
    if (c.next) c.next->prev = c.prev;
    open_.store(--connectionCount_, std::memory_order_relaxed);
    ++closedSinceRelease_;
    ++closedThisPass_;
    try {
        graveyard_.push_back(&c);
    } catch (const std::bad_alloc&) {
        // Out of memory: it stays allocated rather than be freed while an event of this
        // pass may still name it.
    }
}

void Worker::reap() {
    for (Connection* c : graveyard_)
        delete c;
    graveyard_.clear();
}

// One walk for the whole worker now and then, instead of a timer per connection
// reset on every request.
void Worker::sweep(Clock::time_point now) {
    for (Connection* c = connections_; c;) {
        Connection* next = c->next;
        dispatch(*c, c->check(now, timeouts_));
        c = next;
    }
}

namespace {

// Above every connection's level: held bytes are fewer than 2^64.
constexpr int topLevel = 4 * 64 + 1;

// What a connection costs for what its client took: four levels to a doubling of the
// held bytes per byte taken.
int costLevel(double cost) {
    return static_cast<int>(std::floor(4 * std::log2(cost)));
}

} // namespace

// Past the ceiling: reset this worker's connections at or above the shared level, the
// costliest first, until the process is back under nine tenths of the ceiling; and once
// every worker has done so at this level, lower it to the next one still occupied.
void Worker::shed() {
    std::size_t held = heldInProcess();
    int level = ceiling_.level.load();
    if (held <= shedTo(ceiling_.bytes)) {
        // Back under: the next time past the ceiling starts from the top again.
        if (level != Ceiling::notShedding)
            ceiling_.level.compare_exchange_strong(level, Ceiling::notShedding);
        shedAt_ = Ceiling::notShedding;
        return;
    }
    if (level == Ceiling::notShedding) {
        if (held <= ceiling_.bytes) return;
        for (Worker* w : ceiling_.workers)
            w->shedAt_ = Ceiling::notShedding;
        if (ceiling_.level.compare_exchange_strong(level, topLevel)) level = topLevel;
        for (Worker* w : ceiling_.workers)
            w->wake();
    }
    if (shedAt_ != level) shedAtLevel(level);
    if (heldInProcess() > shedTo(ceiling_.bytes)) lowerLevel(level, Clock::now());
}

void Worker::shedAtLevel(int level) {
    shedding_.clear();
    int highestLeft = Ceiling::noneLeft;
    for (Connection* c = connections_; c; c = c->next) {
        std::size_t held = c->held();
        if (held == 0 || !c->waiting()) continue;
        int at = costLevel(static_cast<double>(held) / (static_cast<double>(c->takenSoFar()) + 1));
        if (at < level) {
            highestLeft = std::max(highestLeft, at);
            continue;
        }
        try {
            shedding_.emplace_back(at, c);
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    // The list has the newest first: among equals, the oldest go first.
    std::reverse(shedding_.begin(), shedding_.end());
    std::stable_sort(shedding_.begin(), shedding_.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    bool reset = false;
    for (auto [at, c] : shedding_) {
        if (heldInProcess() <= shedTo(ceiling_.bytes)) {
            highestLeft = std::max(highestLeft, at);
            break;
        }
        close(*c, Close::reset);
        reset = true;
    }
    shedding_.clear();
    highestLeft_ = highestLeft;
    resetAtLevel_ = reset;
    shedAt_ = level;
}

// Once every worker has reset its own at the level: while any of them still found some
// to reset, all look again at the same level, since connections at it may have come
// since (or been busy being served). Only a round that found none lowers the level, to
// the highest any worker has left, and at most once a sweep: a burst of new connections
// at a high level is being served for a moment before any worker can see its cost, and
// must not make the level pass over it to cheaper ones. The others are woken.
void Worker::lowerLevel(int level, Clock::time_point now) {
    int next = Ceiling::noneLeft;
    bool anyReset = false;
    for (Worker* w : ceiling_.workers) {
        if (w->shedAt_ != level) return;
        next = std::max(next, w->highestLeft_.load());
        anyReset = anyReset || w->resetAtLevel_;
    }
    if (anyReset) {
        for (Worker* w : ceiling_.workers)
            w->shedAt_ = Ceiling::notShedding;
    } else {
        std::int64_t at =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        std::int64_t since = at - ceiling_.loweredAt.load();
        bool fromTop = level == topLevel;
        if (next == Ceiling::noneLeft || (!fromTop && since < sweepMilliseconds_)) return;
        if (!ceiling_.level.compare_exchange_strong(level, next)) return;
        ceiling_.loweredAt = at;
    }
    for (Worker* w : ceiling_.workers)
        if (w != this) w->wake();
}

// Memory freed into this thread's allocator arena stays in the process unless it is
// released to the system. Off the request path, at most once a sweep, once much has
// been freed. Under a sanitizer's allocator glibc's heap holds none of it, and glibc
// 2.41's malloc_trim was seen to fault walking that heap from a worker (Debian 13).
void Worker::releaseFreedMemory() {
    std::size_t held = heldInProcess();
    heldPeak_ = std::max(heldPeak_, held);
    if (closedSinceRelease_ < closedPerRelease &&
        heldPeak_ - std::min(heldPeak_, held) < heldFallPerRelease)
        return;
#ifndef SANITIZER_ALLOCATOR
    (void)::malloc_trim(0); // it says only whether it gave any memory back
#endif
    heldPeak_ = held;
    closedSinceRelease_ = 0;
}

void Worker::run() {
    // By its name in ps, top and /proc/PID/task/*/comm.
    ::pthread_setname_np(::pthread_self(), "worker");
    try {
        loop();
    } catch (...) {
        failure_ = std::current_exception();
        ended_->store(true);
        ended_->notify_all();
    }
}

void Worker::loop() {
    epoll_event events[eventBatch];
    const Clock::duration interval = sweepInterval(timeouts_);
    sweepMilliseconds_ = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    Clock::time_point nextSweep = Clock::now() + interval;
    std::size_t fullBatches = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // Taken before the wait: every byte that arrived before this instant is in
        // what the wait reports, so deadlines judged by it are fair even if the
        // process stalls anywhere after it.
        Clock::time_point waitStart = Clock::now();
        int timeout = 0;
        if (waitingForTurn_.empty() && fullBatches == 0 &&
            !(closedThisPass_ > 0 && waitingForDescriptors())) {
            auto wakeAt = listening_ ? nextSweep : std::min(nextSweep, retryAt_);
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - waitStart);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        int n = ::epoll_wait(epoll_, events, eventBatch, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            // One connection an event: a worker that is woken takes one, and the others
            // that wait are woken by the next. A worker busy with a batch does not
            // collect all that came meanwhile.
            if (tag == listener_) {
                acceptWaiting(1);
            } else if (tag) {
                auto* c = static_cast<Connection*>(tag);
                dispatch(*c, c->onEvent(events[i].events, Clock::now(), timeouts_));
            }
        }
        takingTurn_.swap(waitingForTurn_);
        for (Connection* c : takingTurn_)
            dispatch(*c, c->takeTurn(Clock::now(), timeouts_));
        takingTurn_.clear();

        // Deadlines are judged only after what has arrived is read. After a stall (the
        // process stopped, a long page fault, a paused VM) the ready list can hold more
        // than one batch, and clients whose requests came in time must not be closed
        // unread. It holds at most one event per connection, so the wait is bounded;
        // a busy worker, whose waits come back short, still sweeps on time.
        fullBatches = n == eventBatch ? fullBatches + 1 : 0;
        bool readAll = fullBatches == 0 || fullBatches > connectionCount_ / eventBatch;
        bool swept = readAll && waitStart >= nextSweep;
        if (swept) {
            sweep(waitStart);
            nextSweep = waitStart + interval;
        }
        if (swept) shedAt_ = Ceiling::notShedding; // connections came and went: look again
        if (heldInProcess() > ceiling_.bytes ||
            ceiling_.level.load(std::memory_order_relaxed) != Ceiling::notShedding)
            shed();
        reap();
        if (swept) releaseFreedMemory();
        // Woken by a worker that ran out with no idle connection of its own: one of this
        // worker's gives way, and this worker takes the client.
        if (closedThisPass_ == 0 && listener_->isExhausted() && giveWay()) acceptWaiting(1);
        // A descriptor freed while clients wait for one goes to the next of them at once.
        // Connections closed while taking them count for the next pass, which comes at
        // once.
        std::size_t freed = std::exchange(closedThisPass_, 0);
        if (freed > 0 && waitingForDescriptors())
            acceptWaiting(freed);
        else if (steppedOut_ && (Clock::now() >= retryAt_ || !aheadOfAverage()))
            listen(true); // back in the queue: what waits is reported by the next wait
        else if (!listening_ && !steppedOut_ && Clock::now() >= retryAt_)
            acceptWaiting(1);
    }
}

} // namespace server
