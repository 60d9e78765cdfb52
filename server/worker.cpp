#include "server/worker.hpp"

#include "log/log.hpp"
#include "server/socket_buffers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace server {

namespace {

// Events taken from the kernel per wait: enough that a busy worker's system call is
// shared by many ready connections, and the array stays small on the worker's stack
// (256 events are 3 KiB). A full batch means more may be ready.
constexpr int eventBatch = 256;

// Over its ceiling, a worker resets clients until it is this far under it again
// (nine tenths), so that the next response kept does not bring it straight back.
constexpr std::size_t shedTo(std::size_t ceiling) {
    return ceiling / 10 * 9;
}

// Memory is released to the system once this many connections have closed since the
// last time (each took its buffers with it), or the kept output fell this far from its
// peak: often enough that a burst's memory goes back, rarely enough that malloc_trim,
// which walks the whole arena, costs nothing measurable.
constexpr std::size_t closedPerRelease = 256;
constexpr std::size_t keptOutputFallPerRelease = 1024 * 1024;

// The sweep walks every connection, so it runs now and then rather than on every
// pass: often enough that a deadline is kept to within a quarter of the shortest one
// (and at most a second late), and that a client behind on its responses is looked at
// as often as it should be; rarely enough to cost nothing measurable.
Clock::duration sweepInterval(const Timeouts& t) {
    auto shortest = std::min({t.header / 4, t.body / 4, t.idle / 4, t.write / looksPerWrite,
                              t.drain / 4, t.takeWindow / 4});
    return std::clamp<Clock::duration>(shortest, std::chrono::milliseconds(50),
                                       std::chrono::seconds(1));
}

[[noreturn]] void fail(const char* call) {
    logFatal(std::string(call) + ": " + std::strerror(errno));
}

} // namespace

Worker::Worker(http::RouteTable routes, const Timeouts& timeouts, std::size_t keptOutputCeiling)
    : routes_(routes), timeouts_(timeouts), keptOutputCeiling_(keptOutputCeiling) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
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
    for (int socket : inbox_)
        ::close(socket);
    ::close(epoll_);
    ::close(wake_);
}

void Worker::start() {
    thread_ = std::thread([this] { run(); });
}

void Worker::handOver(int socket) {
    try {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(socket);
    } catch (const std::bad_alloc&) {
        ::close(socket); // out of memory: this connection is not served, the others are
        return;
    }
    wake();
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

void Worker::adoptInbox() {
    std::uint64_t count;
    while (::read(wake_, &count, sizeof count) > 0) {
    }
    {
        std::lock_guard lock(inboxMutex_);
        adopting_.swap(inbox_);
    }
    for (int socket : adopting_)
        adopt(socket);
    adopting_.clear();
}

void Worker::adopt(int socket) {
    // Responses go out whole in one send; nothing is gained by holding them back.
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel's share of a client that does not read, bounded (see socket_buffers.hpp).
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytes, sizeof unsentBytes);
    auto* c = new (std::nothrow) Connection(socket, routes_, Clock::now(), timeouts_);
    if (!c) {
        ::close(socket); // out of memory: this connection is not served, the others are
        return;
    }
    c->next = connections_;
    if (connections_) connections_->prev = c;
    connections_ = c;
    ++connectionCount_;
    epoll_event event{};
    // Registered once for everything: readiness that is already there is reported by
    // the first wait, and no event ever needs re-arming.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) close(*c, Close::orderly);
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
    case Next::close:
        return close(c, Close::orderly);
    case Next::reset:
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
    --connectionCount_;
    ++closedSinceRelease_;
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

// Over its ceiling on kept output, the worker resets the clients that are behind on
// their responses and have taken nothing for longest, instead of growing: until it is
// back under nine tenths of the ceiling.
void Worker::shed() {
    shedding_.clear();
    for (Connection* c = connections_; c; c = c->next)
        if (c->behind()) {
            try {
                shedding_.push_back(c);
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    // The list has the newest first: among equals, the oldest go first.
    std::reverse(shedding_.begin(), shedding_.end());
    std::stable_sort(shedding_.begin(), shedding_.end(), [](Connection* a, Connection* b) {
        return a->nothingTakenLooks() > b->nothingTakenLooks();
    });
    for (Connection* c : shedding_) {
        if (keptOutputOnThisThread() <= shedTo(keptOutputCeiling_)) break;
        close(*c, Close::reset);
    }
    shedding_.clear();
}

// Memory freed into this thread's allocator arena stays in the process unless it is
// released to the system. Off the request path, at most once a sweep, once much has
// been freed.
void Worker::releaseFreedMemory() {
    std::size_t kept = keptOutputOnThisThread();
    keptOutputPeak_ = std::max(keptOutputPeak_, kept);
    if (closedSinceRelease_ < closedPerRelease && keptOutputPeak_ - kept < keptOutputFallPerRelease)
        return;
    ::malloc_trim(0);
    keptOutputPeak_ = kept;
    closedSinceRelease_ = 0;
}

void Worker::run() {
    epoll_event events[eventBatch];
    const Clock::duration interval = sweepInterval(timeouts_);
    Clock::time_point nextSweep = Clock::now() + interval;
    std::size_t fullBatches = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
        // Taken before the wait: every byte that arrived before this instant is in
        // what the wait reports, so deadlines judged by it are fair even if the
        // process stalls anywhere after it.
        Clock::time_point waitStart = Clock::now();
        int timeout = 0;
        if (waitingForTurn_.empty() && fullBatches == 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - waitStart);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        int n = ::epoll_wait(epoll_, events, eventBatch, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c)
                dispatch(*c, c->onEvent(events[i].events, Clock::now(), timeouts_));
            else
                adoptInbox();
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
        if (keptOutputOnThisThread() > keptOutputCeiling_) shed();
        reap();
        if (swept) releaseFreedMemory();
    }
}

} // namespace server
