#include "server/take_watch.hpp"

#include <algorithm>
#include <limits>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace server {

namespace {

// Milliseconds of the clock, modulo 2^32.
std::uint32_t clockMilliseconds(Clock::time_point now) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

} // namespace

// Its TCP acknowledges more only once the client has read a whole piece of its receive
// buffer, and the pieces can be as large as all the buffer holds: so however slowly it
// reads, it may still be reading everything it has taken so far. It is given the time
// that lasts at the minimum rate, if that is longer than the take timeout: more only
// for a client that has taken more, and so holds as much in its own kernel.
unsigned patientLooks(std::uint64_t taken, const Timeouts& timeouts) {
    auto look =
        std::max<std::chrono::milliseconds>(lookInterval(timeouts), std::chrono::milliseconds(1));
    std::chrono::milliseconds lasts(taken * 1000 / std::max(timeouts.minTakeRate, 1u));
    auto patience = std::clamp(lasts, timeouts.take, std::max(timeouts.take, timeouts.longestTake));
    // The count of looks never wraps.
    return static_cast<unsigned>(
        std::min<std::int64_t>(patience / look, (1 << lookCounterBits) - 1));
}

// It moves only as the client reads, once its receive buffer is full, whoever holds
// the rest: the kernel's send queue, or the untaken output.
std::optional<std::uint64_t> takenBy(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return info.tcpi_bytes_acked;
}

int queuedFor(int socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

void TakeWatch::start(std::optional<std::uint64_t> taken, Clock::time_point now) {
    if (taken) taken_ = static_cast<std::uint32_t>(*taken);
    nothingTakenLooks_ = 0;
    startWindow(now);
}

void TakeWatch::startWindow(Clock::time_point now) {
    takenInWindow_ = 0;
    windowStart_ = clockMilliseconds(now);
}

// Where the kernel does not say, the client is taken to have taken nothing more.
bool TakeWatch::keeps(std::optional<std::uint64_t> taken, Clock::time_point now,
                      const Timeouts& timeouts) {
    std::uint64_t takenSoFar = taken.value_or(taken_);
    auto low = static_cast<std::uint32_t>(takenSoFar);
    if (low != taken_) {
        if (!tookEnough(low - taken_, now, timeouts)) return false;
        taken_ = low;
        nothingTakenLooks_ = 0;
        return true;
    }
    return ++nothingTakenLooks_ < patientLooks(takenSoFar, timeouts);
}

// The client took bytes just now: counted. False once a whole take window has passed
// in which it took less than the minimum rate.
bool TakeWatch::tookEnough(std::uint32_t bytes, Clock::time_point now, const Timeouts& timeouts) {
    takenInWindow_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{takenInWindow_} + bytes, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t elapsed = clockMilliseconds(now) - windowStart_; // modulo 2^32
    if (elapsed < timeouts.takeWindow.count()) return true;
    bool enough = takenInWindow_ >= std::uint64_t{timeouts.minTakeRate} * elapsed / 1000;
    startWindow(now);
    return enough;
}

} // namespace server
