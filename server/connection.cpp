#include "server/connection.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <string.h> // explicit_bzero
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// One recv asks for this much: enough for a few hundred pipelined requests, and what
// a loopback or LAN socket typically has queued after one wake-up.
constexpr std::size_t readSize = 64 * 1024;
// Room for the input a connection kept (a partial header, or requests not responded to
// when the output reached the high water) in front of a full read.
constexpr std::size_t inputCapacity = readSize + http::outputHighWater + http::maxHeaderBytes;
// What the stream may leave unfinished when it wants more: a header, or a chunk line with
// the trailer section after it. A full read always fits behind it.
static_assert(inputCapacity - readSize >=
              std::max(http::maxHeaderBytes,
                       2 + http::maxChunkLineBytes + 2 + http::maxHeaderBytes));
// Reads (each with its responses and their send) in one connection's turn, before the
// others on its worker have theirs: enough to respond to a deep pipeline without a pass
// through epoll, few enough that one flat-out client delays the others by well under a
// millisecond.
constexpr int readsPerTurn = 8;
// What a refused client may still send before the connection is closed regardless:
// a body in flight under the 1 MiB body limit fits.
constexpr std::uint32_t maxDrainBytes = 1024 * 1024;
// The thread's output buffer: the high water, and above it room for the response that
// crosses it.
constexpr std::size_t outputCapacity = http::outputHighWater + 32 * 1024;

// One pair per thread, shared by all its connections. Nothing stays in them from one
// event to the next: what a connection must keep, it copies into its own strings.
char* threadInput() {
    thread_local std::unique_ptr<char[]> buffer(new char[inputCapacity]);
    return buffer.get();
}

// Responses carry passwords, and a string that outgrows its buffer frees the old one
// unwiped. The stream stops responding once output reaches the high water, and no
// single response comes near the room left above it (the largest is the page, or a
// redirect to an 8 KiB target), so this buffer is never reallocated: serve() checks.
std::string& threadOutput() {
    thread_local std::string buffer = [] {
        std::string s;
        s.reserve(outputCapacity);
        return s;
    }();
    return buffer;
}

// Output the kernel has taken, or that will never be sent, may hold passwords: it is
// overwritten where the compiler cannot drop the write, before its memory is reused.
void wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
}

// An idle connection keeps no buffer: clear() would keep the capacity.
void releaseMemory(std::string& s) {
    std::string().swap(s);
}

// Output kept for a slow reader, given back wiped in full: erase() leaves old bytes
// past the end. Input holds requests only and is just released.
void releaseOutput(std::string& s) {
    s.resize(s.capacity());
    wipe(s);
    releaseMemory(s);
}

} // namespace

// An idle connection is this object and its socket, nothing else; 10,000 of them must
// stay cheap.
static_assert(sizeof(Connection) <= 336, "a connection grew");

Connection::Connection(int socket, http::RouteTable routes, const Timeouts& timeouts)
    : socket_(socket), stream_(routes) {
    deadline_ = Clock::now() + timeouts.header;
}

Connection::~Connection() {
    if (!closed()) ::close(socket_);
    releaseOutput(keptOutput_);
}

void Connection::close(bool reset) {
    if (closed()) return;
    if (reset) {
        linger now{1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(socket_);
    stage_ = Stage::closed;
    releaseMemory(keptInput_);
    releaseOutput(keptOutput_);
}

Next Connection::onEvent(std::uint32_t events, const Timeouts& timeouts) {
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
        return flush(timeouts);
    case Stage::header:
    case Stage::body:
    case Stage::idle:
        return serve(timeouts);
    }
    std::abort(); // not a Stage
}

Next Connection::takeTurn(const Timeouts& timeouts) {
    return serve(timeouts);
}

// Enters a waiting stage. Staying in the same stage keeps its deadline.
Next Connection::wait(Stage stage, const Timeouts& timeouts) {
    if (stage != stage_) {
        stage_ = stage;
        queueChecked_ = false;
        auto timeout = stageTimeout(timeouts, stage);
        // An idle wait first lasts as long as a write may; then the send queue is checked.
        if (stage == Stage::idle) timeout = std::min(timeout, timeouts.write);
        deadline_ = Clock::now() + timeout;
    }
    return Next::wait;
}

Stage Connection::waitingStage() const {
    if (stream_.inBody()) return Stage::body;
    // A connection that has not asked anything yet is held to the header deadline.
    if (!stream_.betweenRequests() || !keptInput_.empty() || !responded_) return Stage::header;
    return Stage::idle;
}

// Sends what the client has not taken yet, then goes on serving.
Next Connection::flush(const Timeouts& timeouts) {
    ssize_t sent = ::send(socket_, keptOutput_.data(), keptOutput_.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR ? Next::wait : Next::close;
    if (static_cast<std::size_t>(sent) < keptOutput_.size()) {
        keptOutput_.erase(0, static_cast<std::size_t>(sent));
        return Next::wait;
    }
    releaseOutput(keptOutput_);
    stage_ = Stage::serving; // the response is out: whatever waits next gets a fresh clock
    if (stream_.finished()) return finish(timeouts);
    return serve(timeouts);
}

Next Connection::serve(const Timeouts& timeouts) {
    // What the connection kept goes in front of the next read; whatever is left over
    // stays in the thread's buffer while this connection has the thread, and is
    // copied out only when it gives the thread up.
    char* in = threadInput();
    std::size_t have = keptInput_.size();
    std::memcpy(in, keptInput_.data(), have);
    releaseMemory(keptInput_);
    auto keepInput = [&] { keptInput_.assign(in, have); };

    for (int read = 0; read < readsPerTurn; ++read) {
        if (!outputFull_) {
            if (!readable_) {
                keepInput();
                return wait(waitingStage(), timeouts); // the next edge brings it back
            }
            // Never a read of nothing, which recv would report like the end of stream: the
            // stream leaves at most one unfinished header, chunk line or trailer section.
            std::size_t room = std::min(readSize, inputCapacity - have);
            if (room == 0) return Next::close;
            ssize_t n = ::recv(socket_, in + have, room, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) return Next::close;
                // Edge-triggered: only a read that found nothing may wait.
                readable_ = false;
                continue;
            }
            // End of stream, and every response so far is out.
            if (n == 0) return Next::close;
            readable_ = static_cast<std::size_t>(n) == room || peerClosed_;
            have += static_cast<std::size_t>(n);
        }

        std::string& out = threadOutput();
        out.clear();
        std::size_t used = stream_.feed({in, have}, out);
        // A reallocation would have left a copy of the responses in a freed block.
        if (out.capacity() != outputCapacity) [[unlikely]]
            logBroken("output buffer reallocated: a response outgrew its room");
        outputFull_ = out.size() >= http::outputHighWater;
        std::memmove(in, in + used, have - used);
        have -= used;

        if (!out.empty()) {
            responded_ = true;
            ssize_t sent = ::send(socket_, out.data(), out.size(), MSG_NOSIGNAL);
            bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
            std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            // The client is not reading: keep the rest and read nothing more until it
            // has taken it (EPOLLOUT brings us back).
            if (!failed && done < out.size()) keptOutput_.assign(out, done);
            wipe(out);
            if (failed) return Next::close;
            if (!keptOutput_.empty()) {
                keepInput();
                return wait(Stage::writing, timeouts);
            }
            stage_ = Stage::serving;
        }
        if (stream_.finished()) {
            keepInput();
            return finish(timeouts);
        }
    }
    // Its turn is used up with work left: the worker gives it another after the others.
    keepInput();
    stage_ = Stage::serving;
    return Next::nextTurn;
}

// The last response is out. Close at once unless the client may still be sending, in
// which case shut the write side and drain.
Next Connection::finish(const Timeouts& timeouts) {
    if (!stream_.refused() && keptInput_.empty() && !readable_) return Next::close;
    releaseMemory(keptInput_);
    ::shutdown(socket_, SHUT_WR);
    wait(Stage::draining, timeouts);
    return drain();
}

Next Connection::drain() {
    char* scratch = threadInput();
    while (drainedBytes_ < maxDrainBytes) {
        ssize_t n = ::recv(socket_, scratch, readSize, 0);
        if (n > 0)
            drainedBytes_ += static_cast<std::uint32_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            return Next::wait;
        else
            break;
    }
    return Next::close;
}

Verdict Connection::check(Clock::time_point now, const Timeouts& timeouts) {
    switch (stage_) {
    case Stage::serving:
    case Stage::closed:
        return Verdict::keep;
    case Stage::header:
    case Stage::body:
    case Stage::draining:
        return now < deadline_ ? Verdict::keep : Verdict::close;
    case Stage::writing:
        return now < deadline_ ? Verdict::keep : Verdict::reset;
    case Stage::idle:
        if (now < deadline_) return Verdict::keep;
        // A response can sit whole in the kernel's send buffer while the client takes
        // nothing, so an idle wait may be a client that stopped reading.
        if (!queueChecked_) {
            queueChecked_ = true;
            int queued = 0;
            if (::ioctl(socket_, SIOCOUTQ, &queued) == 0 && queued > 0) return Verdict::reset;
            deadline_ += timeouts.idle - std::min(timeouts.idle, timeouts.write);
            if (now < deadline_) return Verdict::keep;
        }
        return Verdict::close;
    }
    std::abort(); // not a Stage
}

} // namespace server
