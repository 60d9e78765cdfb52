#include "server/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string.h> // explicit_bzero
#include <linux/sockios.h>
#include <memory>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// One recv asks for this much: enough for a few hundred pipelined requests, and what
// a loopback or LAN socket typically has queued after one wake-up.
constexpr std::size_t readSize = 64 * 1024;
// Room for what a connection held back (a partial header, or input left unanswered at
// the output high water) in front of a full read.
constexpr std::size_t inputCapacity = readSize + http::outputHighWater + http::maxHeaderBytes;
// What the stream may leave unfinished when it wants more: a header, or a chunk line with
// the trailer section after it. A full read always fits behind it.
static_assert(inputCapacity - readSize >=
              std::max(http::maxHeaderBytes, 2 + http::maxChunkLineBytes + 2 + http::maxHeaderBytes));
// Rounds of read-answer-write one connection gets before the others on its worker have
// their turn: enough to answer a deep pipeline without a pass through epoll, few
// enough that one flat-out client delays the others by well under a millisecond.
constexpr int roundsPerTurn = 8;
// What a refused client may still send before the connection is closed regardless:
// a body in flight under the 1 MiB body limit fits.
constexpr std::uint32_t maxDrainBytes = 1024 * 1024;

// One pair per thread, shared by all its connections. Nothing stays in them from one
// event to the next: what a connection must keep, it copies into its own strings.
char* threadInput() {
    thread_local std::unique_ptr<char[]> buffer(new char[inputCapacity]);
    return buffer.get();
}

// Answers carry passwords, and a string that outgrows its buffer frees the old one
// unwiped. The stream stops answering once output reaches the high water, and no single
// answer comes near 32 KiB (the largest is the page, or a redirect to an 8 KiB target),
// so this buffer is never reallocated.
std::string& threadOutput() {
    thread_local std::string buffer = [] {
        std::string s;
        s.reserve(http::outputHighWater + 32 * 1024);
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
    releaseOutput(unsent_);
}

void Connection::close(bool reset) {
    if (closed()) return;
    if (reset) {
        linger now{1, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(socket_);
    stage_ = Stage::closed;
    releaseMemory(pending_);
    releaseOutput(unsent_);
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
    default:
        return serve(timeouts);
    }
}

Next Connection::resume(const Timeouts& timeouts) {
    return serve(timeouts);
}

// Enters a waiting stage. Staying in the same stage keeps its deadline.
Next Connection::wait(Stage stage, const Timeouts& timeouts) {
    if (stage != stage_) {
        stage_ = stage;
        queueChecked_ = false;
        auto limit = stageLimit(timeouts, stage);
        // An idle wait first lasts as long as a write may; then the send queue is checked.
        if (stage == Stage::idle) limit = std::min(limit, timeouts.write);
        deadline_ = Clock::now() + limit;
    }
    return Next::wait;
}

Stage Connection::waitingStage() const {
    if (stream_.inBody()) return Stage::body;
    // A connection that has not asked anything yet is held to the header deadline.
    if (!stream_.betweenRequests() || !pending_.empty() || !answered_) return Stage::header;
    return Stage::idle;
}

// Sends what the client has not taken yet, then goes on serving.
Next Connection::flush(const Timeouts& timeouts) {
    ssize_t sent = ::send(socket_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR ? Next::wait : Next::close;
    if (static_cast<std::size_t>(sent) < unsent_.size()) {
        unsent_.erase(0, static_cast<std::size_t>(sent));
        return Next::wait;
    }
    releaseOutput(unsent_);
    stage_ = Stage::serving; // the answer is out: whatever waits next gets a fresh clock
    if (stream_.finished()) return finish(timeouts);
    return serve(timeouts);
}

Next Connection::serve(const Timeouts& timeouts) {
    // What the connection kept goes in front of the next read; whatever is left over
    // stays in the thread's buffer while this connection has the thread, and is
    // copied out only when it gives the thread up.
    char* in = threadInput();
    std::size_t have = pending_.size();
    std::memcpy(in, pending_.data(), have);
    releaseMemory(pending_);
    auto keep = [&] { pending_.assign(in, have); };

    for (int round = 0; round < roundsPerTurn; ++round) {
        if (!backlog_) {
            if (!readable_) {
                keep();
                return wait(waitingStage(), timeouts); // the next edge brings it back
            }
            // Never a read of nothing, which recv would answer like the end of stream: the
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
            // End of stream, and every answer so far is out.
            if (n == 0) return Next::close;
            readable_ = static_cast<std::size_t>(n) == room || peerClosed_;
            have += static_cast<std::size_t>(n);
        }

        std::string& out = threadOutput();
        out.clear();
        std::size_t used = stream_.feed({in, have}, out);
        backlog_ = out.size() >= http::outputHighWater;
        std::memmove(in, in + used, have - used);
        have -= used;

        if (!out.empty()) {
            answered_ = true;
            ssize_t sent = ::send(socket_, out.data(), out.size(), MSG_NOSIGNAL);
            bool failed = sent < 0 && errno != EAGAIN && errno != EINTR;
            std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            // The client is not reading: keep the rest and read nothing more until it
            // has taken it (EPOLLOUT brings us back).
            if (!failed && done < out.size()) unsent_.assign(out, done);
            wipe(out);
            if (failed) return Next::close;
            if (!unsent_.empty()) {
                keep();
                return wait(Stage::writing, timeouts);
            }
            stage_ = Stage::serving;
        }
        if (stream_.finished()) {
            keep();
            return finish(timeouts);
        }
    }
    // Out of turn with work left: the worker continues it after the others.
    keep();
    stage_ = Stage::serving;
    return Next::yield;
}

// The last answer is out. Close at once unless the client may still be sending, in
// which case shut the write side and drain.
Next Connection::finish(const Timeouts& timeouts) {
    if (!stream_.refused() && pending_.empty() && !readable_) return Next::close;
    releaseMemory(pending_);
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
    if (stage_ == Stage::serving || stage_ == Stage::closed || now < deadline_)
        return Verdict::keep;
    switch (stage_) {
    case Stage::writing:
        return Verdict::reset;
    case Stage::idle:
        // An answer can sit whole in the kernel's send buffer while the client takes
        // nothing, so an idle wait may be a client that stopped reading.
        if (!queueChecked_) {
            queueChecked_ = true;
            int queued = 0;
            if (::ioctl(socket_, SIOCOUTQ, &queued) == 0 && queued > 0) return Verdict::reset;
            deadline_ += timeouts.idle - std::min(timeouts.idle, timeouts.write);
            if (now < deadline_) return Verdict::keep;
        }
        return Verdict::close;
    default:
        return Verdict::close;
    }
}

} // namespace server
