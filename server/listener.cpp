#include "server/listener.hpp"

#include "log/log.hpp"
#include "server/socket_buffers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace server {

namespace {

// The options every connection gets, set once on the listening socket: accepted sockets
// inherit them on Linux, which saves two system calls per connection.
//
// Responses go out whole in one send; nothing is gained by holding them back. The
// buffers' sizes are in socket_buffers.hpp.
constexpr int noDelay = 1;

// Running out again within this long after the last time is the same episode: under
// connection churn accepts succeed and fail by turns, and one log line says it all.
constexpr auto exhaustedEpisode = std::chrono::seconds(60);

[[noreturn]] void fail(int error, const std::string& call) {
    throw std::system_error(error, std::system_category(), call);
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool resourceError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures that belong to one connection that did not make it, not to the listener.
bool transientError(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

union SocketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

} // namespace

Listener::Listener(std::string_view address) {
    raiseFileLimit();
    std::size_t colon = address.rfind(':');
    std::string_view host = colon == std::string_view::npos ? "" : address.substr(0, colon);
    std::string_view portText = address.substr(colon == std::string_view::npos ? 0 : colon + 1);
    unsigned short port = 0;
    auto [end, parsed] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (parsed != std::errc() || end != portText.data() + portText.size())
        fail(EINVAL, "listen " + std::string(address));

    SocketAddress bound{};
    socklen_t length = 0;
    if (host.empty()) {
        // One dual-stack socket serves IPv4 and IPv6; a system without IPv6 gets IPv4.
        socket_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_ >= 0) {
            // Cleared, not left to net.ipv6.bindv6only: where that is 1, IPv4 clients
            // would be refused while [::1] still served.
            int off = 0;
            if (::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
                fail(errno, "setsockopt IPV6_V6ONLY");
            bound.v6.sin6_family = AF_INET6;
            bound.v6.sin6_addr = in6addr_any;
            bound.v6.sin6_port = htons(port);
            length = sizeof bound.v6;
        } else if (errno == EAFNOSUPPORT) {
            socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bound.v4.sin_family = AF_INET;
            bound.v4.sin_addr.s_addr = htonl(INADDR_ANY);
            bound.v4.sin_port = htons(port);
            length = sizeof bound.v4;
        }
    } else {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        std::string text(host);
        if (::inet_pton(AF_INET6, text.c_str(), &bound.v6.sin6_addr) == 1) {
            bound.v6.sin6_family = AF_INET6;
            bound.v6.sin6_port = htons(port);
            length = sizeof bound.v6;
        } else if (::inet_pton(AF_INET, text.c_str(), &bound.v4.sin_addr) == 1) {
            bound.v4.sin_family = AF_INET;
            bound.v4.sin_port = htons(port);
            length = sizeof bound.v4;
        } else {
            fail(EINVAL, "listen address");
        }
        socket_ = ::socket(bound.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (socket_ < 0) fail(errno, "socket");
    // Non-blocking: every worker is told when a connection waits, and all but one find
    // it taken.
    int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) fail(errno, "fcntl");
    if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
        fail(errno, "setsockopt TCP_NODELAY");
    if (::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes) != 0)
        fail(errno, "setsockopt SO_SNDBUF");
    if (::setsockopt(socket_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytes, sizeof unsentBytes) !=
        0)
        fail(errno, "setsockopt TCP_NOTSENT_LOWAT");
    // SO_REUSEADDR only lets us rebind over connections left in TIME_WAIT; a port that
    // another listener holds, another instance of this service included, still fails.
    // Never SO_REUSEPORT: two instances would silently share the port.
    int on = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fail(errno, "setsockopt SO_REUSEADDR");
    // The receive buffer before listen(), so that the window offered in the handshake
    // already fits it.
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                     sizeof receiveBufferBytes) != 0)
        fail(errno, "setsockopt SO_RCVBUF");
    if (::bind(socket_, &bound.any, length) != 0) fail(errno, "bind");
    // The kernel caps the backlog at net.core.somaxconn.
    if (::listen(socket_, SOMAXCONN) != 0) fail(errno, "listen");
}

Listener::~Listener() {
    if (socket_ >= 0) ::close(socket_);
}

unsigned short Listener::port() const {
    SocketAddress local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_, &local.any, &length) != 0) return 0;
    return ntohs(local.any.sa_family == AF_INET6 ? local.v6.sin6_port : local.v4.sin_port);
}

int Listener::accept() {
    for (;;) {
        int socket = ::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            if (exhaustedNow_.load(std::memory_order_relaxed)) exhaustedNow_ = false;
            return socket;
        }
        int error = errno;
        if (error == EAGAIN) {
            // Nothing waits for a descriptor any more.
            if (exhaustedNow_.load(std::memory_order_relaxed)) exhaustedNow_ = false;
            return none;
        }
        if (transientError(error)) continue;
        if (!resourceError(error)) fail(error, "accept");
        // Out of descriptors or memory: waiting connections stay queued in the kernel,
        // and the open ones are served on. Of workers failing at once, one logs.
        std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::int64_t last = exhaustedAt_.exchange(now);
        auto episode =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(exhaustedEpisode);
        if (last == 0 || now - last > episode.count())
            logInfo(std::string("Neue Verbindungen warten: ") + std::strerror(error));
        exhaustedNow_ = true;
        return exhausted;
    }
}

} // namespace server
