#include "server/connection.hpp"

#include "log/log.hpp"
#include "server/held_count.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string.h> // explicit_bzero
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

// A full read behind what the stream left unused. Requests not responded to yet (once
// the output reached the high water, or dropped unsent) are fed again before any read,
// so they never need room beside one.
constexpr std::size_t inputCapacity = readSize + http::maxCarriedInput;
// Reads (each with its responses and their send) in one connection's turn, before the
// others on its worker have theirs; and at most one batch of output up to the high
// water. Enough to respond to a deep pipeline without a pass through epoll, little
// enough that one flat-out client delays the others on its worker by well under a
// millisecond (a batch is some 500 passwords, or a dozen pages).
constexpr int readsPerTurn = 8;
// The thread's output buffer: the high water, and above it room for the response that
// crosses it.
constexpr std::size_t outputCapacity = http::outputHighWater + http::maxResponseBytes;

// One pair per thread, shared by all its connections. Nothing stays in them from one
// event to the next: what a connection must carry over, it copies into its own strings.
char* threadInput() {
    thread_local std::unique_ptr<char[]> buffer(new char[inputCapacity]);
    return buffer.get();
}

// Responses carry passwords, and a string that outgrows its buffer frees the old one
// unwiped. The stream stops responding once output reaches the high water, and no
// single response goes past the room left above it (maxResponseBytes: the stream puts
// a 500 in place of one that would), so this buffer is never reallocated: serve()
// checks.
std::string& threadOutput() {
    thread_local std::string buffer = [] {
        std::string s;
        s.reserve(outputCapacity);
        return s;
    }();
    return buffer;
}

// The smallest response, a 404 or a bodiless answer to HEAD, is over 64 bytes: a feed
// stops at the high water after at most this many.
constexpr std::size_t responsesPerFeed = http::outputHighWater / 64;

// Where each response of one feed ends, for the thread.
std::vector<http::Boundary>& threadBoundaries() {
    thread_local std::vector<http::Boundary> boundaries = [] {
        std::vector<http::Boundary> v;
        v.reserve(responsesPerFeed);
        return v;
    }();
    return boundaries;
}

// Output the kernel has taken, or that will never be sent, may hold passwords: it is
// overwritten where the compiler cannot drop the write, before its memory is reused.
void wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
}

// An idle connection keeps no buffer: clear() would keep the capacity.
void release(std::string& s) {
    std::string().swap(s);
}

// Untaken output, released wiped in full: erase() leaves old
// bytes past the end. Input holds requests only and is just released.
void releaseOutput(std::string& s) {
    s.resize(s.capacity());
    wipe(s);
    release(s);
}

} // namespace

// An idle connection is this object and its socket, nothing else; 10,000 of them must
// stay cheap.
static_assert(sizeof(Connection) <= 336, "a connection grew");

Connection::Connection(int socket, http::RouteTable routes, Clock::time_point now,
                       const Timeouts& timeouts)
    : socket_(socket), stream_(routes) {
    deadline_ = now + timeouts.header;
}

Connection::~Connection() {
    if (!closed()) ::close(socket_);
    releaseCarriedInput();
    releaseUntakenOutput();
    setBehind(false);
}

std::size_t Connection::held() const {
    return heapBytes(carriedInput_) + heapBytes(untakenOutput_) + (behind_ ? behindKernelBytes : 0);
}

void Connection::releaseUntakenOutput() {
    uncountHeld(heapBytes(untakenOutput_));
    releaseOutput(untakenOutput_);
}

void Connection::carryInput(const char* input, std::size_t size) {
    if (size == 0) return releaseCarriedInput();
    uncountHeld(heapBytes(carriedInput_));
    carriedInput_.assign(input, size);
    countHeld(heapBytes(carriedInput_));
}

namespace {

// Out of line: the test in front of it, which nearly always finds nothing carried, is all
// a request pays.
[[gnu::noinline]] void uncountAndRelease(std::string& s) {
    uncountHeld(heapBytes(s));
    release(s);
}

} // namespace

void Connection::releaseCarriedInput() {
    // What a keep-alive connection nearly always carries between its requests: nothing.
    if (carriedInput_.empty() && heapBytes(carriedInput_) == 0) return;
    uncountAndRelease(carriedInput_);
}

void Connection::setBehind(bool behind) {
    if (behind == behind_) return;
    countBehind(behind);
    behind_ = behind;
}

void Connection::close(Close how) {
    if (closed()) return;
    if (how == Close::reset) {
        linger now{1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(socket_);
    stage_ = Stage::closed;
    releaseCarriedInput();
    releaseUntakenOutput();
    setBehind(false);
}

Next Connection::onEvent(std::uint32_t events, Clock::time_point now, const Timeouts& timeouts) {
    try {
        return handle(events, now, timeouts);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

Next Connection::takeTurn(Clock::time_point now, const Timeouts& timeouts) {
    try {
        return serve(now, timeouts);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

// Memory ran out while this connection was served. It alone is dropped: what the
// thread's output holds may carry passwords and is wiped, and the worker goes on with
// the others. Nothing is logged, since a client can cause this.
Next Connection::outOfMemory() {
    std::string& out = threadOutput();
    wipe(out);
    out.clear();
    return Next::closeReset;
}

Next Connection::handle(std::uint32_t events, Clock::time_point now, const Timeouts& timeouts) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    // The FIN may have come in the same read as the last request: an edge-triggered
    // socket reports it once, so read until recv itself says end of stream.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
    switch (stage_) {
    case Stage::closed:
    case Stage::serving: // its turn is coming; the readiness is noted
        return Next::wait;
    case Stage::draining:
        return drain();
    case Stage::writing:
        return flush(now, timeouts);
    case Stage::header:
    case Stage::body:
    case Stage::idle:
        return serve(now, timeouts);
    }
    std::abort(); // not a Stage
}

// Enters a waiting stage. Staying in the same stage keeps its deadline.
Next Connection::wait(Stage stage, Clock::time_point now, const Timeouts& timeouts) {
    if (stage != stage_) {
        stage_ = stage;
        queueLooked_ = false;
        auto timeout = stageTimeout(timeouts, stage);
        // Writing, and an idle wait, look at what the client has taken a moment after
        // they began, and writing again and again.
        if (stage == Stage::idle || stage == Stage::writing)
            timeout = std::min(timeout, lookInterval(timeouts));
        deadline_ = now + timeout;
        // A client still behind keeps its take window. It enters writing again each
        // time its untaken output is out, and the idle wait once its last response is in
        // the kernel's queue: a fresh window each time would let a client below the
        // minimum rate escape it, by asking for one more response now and then.
        if (stage == Stage::writing && !behind_) behindFrom(now);
        if (stage == Stage::draining) drainedBytes_ = 0;
    }
    return Next::wait;
}

// The client is behind on its responses from now on: what the kernel holds for it is
// counted, and its watch begins.
void Connection::behindFrom(Clock::time_point now) {
    setBehind(true);
    watch_.start(takenBy(socket_), now);
}

std::uint64_t Connection::takenSoFar() const {
    return takenBy(socket_).value_or(0);
}

Stage Connection::waitingStage() const {
    if (stream_.inBody()) return Stage::body;
    // A connection that has not asked anything yet is held to the header deadline.
    if (!stream_.betweenRequests() || !carriedInput_.empty() || !responded_) return Stage::header;
    return Stage::idle;
}

// Sends what the client has not taken yet, then goes on serving.
Next Connection::flush(Clock::time_point now, const Timeouts& timeouts) {
    ssize_t sent = ::send(socket_, untakenOutput_.data(), untakenOutput_.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR ? Next::wait : Next::closeOrderly;
    if (static_cast<std::size_t>(sent) < untakenOutput_.size()) {
        untakenOutput_.erase(0, static_cast<std::size_t>(sent));
        return Next::wait;
    }
    releaseUntakenOutput();
    stage_ = Stage::serving; // the response is out: whatever waits next gets a fresh clock
    if (stream_.finished()) return finish(now, timeouts);
    return serve(now, timeouts);
}

Next Connection::serve(Clock::time_point now, const Timeouts& timeouts) {
    // What the connection carried goes in front of the next read; whatever is left over
    // stays in the thread's buffer while this connection has the thread, and is
    // copied out only when it gives the thread up.
    char* in = threadInput();
    std::size_t have = carriedInput_.size();
    if (have != 0) std::memcpy(in, carriedInput_.data(), have);
    releaseCarriedInput();

    for (int read = 0; read < readsPerTurn; ++read) {
        if (!unservedInput_) {
            if (!readable_) {
                carryInput(in, have);
                return wait(waitingStage(), now, timeouts); // the next edge brings it back
            }
            // Never a read of nothing, which recv would report like the end of stream:
            // the stream leaves at most maxCarriedInput, and room for a read is behind it.
            std::size_t room = std::min(readSize, inputCapacity - have);
            if (room == 0) [[unlikely]]
                logBroken("input buffer full: the stream left more than it may");
            ssize_t n = ::recv(socket_, in + have, room, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) return Next::closeOrderly;
                // Edge-triggered: only a read that found nothing may wait.
                readable_ = false;
                continue;
            }
            // End of stream, and every response so far is out.
            if (n == 0) return Next::closeOrderly;
            readable_ = static_cast<std::size_t>(n) == room || peerClosed_;
            have += static_cast<std::size_t>(n);
        }

        std::string& out = threadOutput();
        out.clear();
        std::vector<http::Boundary>& ends = threadBoundaries();
        ends.clear();
        auto [used, stop] = stream_.feed({in, have}, out, &ends);
        // A reallocation would have left a copy of the responses in a freed block.
        if (out.capacity() != outputCapacity) [[unlikely]]
            logBroken("output buffer reallocated: a response was written past its room");
        unservedInput_ = stop == http::Stop::highWater;
        Sent sent = send(out, ends, used);
        if (sent == Sent::failed) return Next::closeOrderly;
        if (used != 0 && used != have) std::memmove(in, in + used, have - used);
        have -= used;
        if (sent == Sent::part) {
            // Nothing more until the client has taken it (EPOLLOUT brings it back).
            carryInput(in, have);
            return wait(Stage::writing, now, timeouts);
        }
        if (!out.empty()) stage_ = Stage::serving;
        if (stream_.finished()) {
            carryInput(in, have);
            return finish(now, timeouts);
        }
        // One batch up to the high water is a whole turn.
        if (unservedInput_) break;
    }
    // Its turn is used up with work left: the worker gives it another after the others.
    carryInput(in, have);
    stage_ = Stage::serving;
    return Next::nextTurn;
}

// Sends one feed's output, and wipes it. Where the kernel takes only part of it, the
// client is not keeping up: the stream says what of it is untaken output and which requests are
// fed again (used moves back to them).
Sent Connection::send(std::string& out, const std::vector<http::Boundary>& ends,
                      std::size_t& used) {
    if (out.empty()) return Sent::all;
    responded_ = true;
    ssize_t sent = ::send(socket_, out.data(), out.size(), MSG_NOSIGNAL);
    bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
    std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    bool part = !failed && done < out.size();
    if (part) {
        http::Cut cut = stream_.cutAt(done, ends);
        untakenOutput_.assign(out, done, cut.untakenEnd - done);
        countHeld(heapBytes(untakenOutput_));
        if (cut.feedAgainFrom) {
            used = *cut.feedAgainFrom;
            unservedInput_ = true;
        }
    }
    wipe(out);
    return failed ? Sent::failed : part ? Sent::part : Sent::all;
}

// The last response is out. Close at once unless the client may still be sending, in
// which case shut the write side and drain.
Next Connection::finish(Clock::time_point now, const Timeouts& timeouts) {
    if (!stream_.refused() && carriedInput_.empty() && !readable_) return Next::closeOrderly;
    releaseCarriedInput();
    ::shutdown(socket_, SHUT_WR);
    wait(Stage::draining, now, timeouts);
    return drain();
}

Next Connection::drain() {
    char* scratch = threadInput();
    while (drainedBytes_ < maxDrainBytes) {
        ssize_t n = ::recv(socket_, scratch, inputCapacity, 0);
        if (n > 0)
            drainedBytes_ += static_cast<std::uint32_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            return Next::wait;
        else
            break;
    }
    return Next::closeOrderly;
}

Next Connection::check(Clock::time_point now, const Timeouts& timeouts) {
    switch (stage_) {
    case Stage::serving:
    case Stage::closed:
        return Next::wait;
    case Stage::header:
    case Stage::body:
    case Stage::draining:
        return now < deadline_ ? Next::wait : Next::closeOrderly;
    case Stage::writing:
        return now < deadline_ ? Next::wait : lookAtClient(now, timeouts);
    case Stage::idle:
        return now < deadline_ ? Next::wait : checkIdle(now, timeouts);
    }
    std::abort(); // not a Stage
}

// A client behind on its responses, at its next look.
Next Connection::lookAtClient(Clock::time_point now, const Timeouts& timeouts) {
    if (!watch_.keeps(takenBy(socket_), now, timeouts)) return Next::closeReset;
    deadline_ = now + lookInterval(timeouts);
    return Next::wait;
}

// A response can sit whole in the kernel's send buffer while the client takes nothing,
// so an idle wait may be a client that is behind, or one that stopped reading.
Next Connection::checkIdle(Clock::time_point now, const Timeouts& timeouts) {
    if (queueLooked_ && !behind_) return Next::closeOrderly; // the idle timeout itself
    int queued = queuedFor(socket_);
    if (queued == 0 && !queueLooked_) {
        queueLooked_ = true;
        setBehind(false); // caught up
        deadline_ += timeouts.idle - std::min(timeouts.idle, lookInterval(timeouts));
        return now < deadline_ ? Next::wait : Next::closeOrderly;
    }
    if (queued == 0) {
        // Caught up: an ordinary idle wait from here.
        setBehind(false);
        deadline_ = now + timeouts.idle;
        return Next::wait;
    }
    if (!queueLooked_ && behind_) {
        queueLooked_ = true;
        return lookAtClient(now, timeouts); // still behind since it was writing
    }
    if (!queueLooked_) {
        queueLooked_ = true;
        behindFrom(now);
        watch_.lookedWithoutProgress();
        deadline_ = now + lookInterval(timeouts);
        return Next::wait;
    }
    return lookAtClient(now, timeouts);
}

} // namespace server
