#include "server/listener.hpp"

#include "log/log.hpp"
#include "server/socket_buffers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace server {

namespace {

// Waiting out a shortage of descriptors or memory: long enough not to spin on the
// same failure, short enough that a freed descriptor is taken up at once for a client.
constexpr auto exhaustedPause = std::chrono::milliseconds(100);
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
    case EAGAIN:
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
    // SO_REUSEADDR only lets us rebind over connections left in TIME_WAIT; a port that
    // another listener holds, another instance of this service included, still fails.
    // Never SO_REUSEPORT: two instances would silently share the port.
    int on = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fail(errno, "setsockopt SO_REUSEADDR");
    // Every connection's receive buffer, inherited from here, so that the window offered
    // in the handshake already fits it (see socket_buffers.hpp).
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
    while (!stopping_.load()) {
        int socket = ::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) return socket;
        int error = errno;
        if (stopping_.load()) break;
        if (transientError(error)) continue;
        if (!resourceError(error)) fail(error, "accept");
        // Out of descriptors or memory: waiting connections stay queued in the kernel,
        // and the open ones are served on.
        auto now = std::chrono::steady_clock::now();
        if (exhaustedAt_ == decltype(exhaustedAt_){} || now - exhaustedAt_ > exhaustedEpisode)
            logInfo(std::string("Neue Verbindungen warten: ") + std::strerror(error));
        exhaustedAt_ = now;
        std::this_thread::sleep_for(exhaustedPause);
    }
    return -1;
}

void Listener::stop() {
    stopping_ = true;
    // Wakes a blocking accept, which then fails with EINVAL.
    ::shutdown(socket_, SHUT_RDWR);
}

} // namespace server
