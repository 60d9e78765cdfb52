#pragma once

// A blocking loopback client for tests: raw bytes out, whole HTTP responses in.

#include "http/write.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_client {

// The plainest request there is, to "/", on a connection that stays open.
inline const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Response {
    std::string status; // "200"
    std::string header; // status line and fields, up to the blank line
    std::string body;
    std::string field(std::string_view name) const {
        std::string key = "\r\n" + std::string(name) + ": ";
        auto at = header.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        return header.substr(at, header.find("\r\n", at) - at);
    }
};

class Client {
  public:
    // A receive buffer (SO_RCVBUF, before connecting) makes a client that cannot take
    // much at once.
    explicit Client(unsigned short port, bool ipv6 = false, int receiveBuffer = 0) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int rc;
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (rc != 0) throw std::runtime_error("connect failed");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One response.
    std::optional<Response> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readResponse(http::HeadRequest::no, timeout);
    }
    // The response to a HEAD request: no body, whatever its length says.
    std::optional<Response>
    readHeadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readResponse(http::HeadRequest::yes, timeout);
    }

    std::optional<Response> readResponse(http::HeadRequest headRequest,
                                         std::chrono::milliseconds timeout) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(timeout)) return std::nullopt;
        Response response;
        response.header = buffer_.substr(0, end + 2);
        response.status = response.header.substr(9, 3);
        buffer_.erase(0, end + 4);
        std::size_t length = headRequest == http::HeadRequest::yes
                                 ? 0
                                 : std::stoul("0" + response.field("Content-Length"));
        while (buffer_.size() < length)
            if (!fill(timeout)) return std::nullopt;
        response.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return response;
    }

    // True once the server has closed its side, and nothing but what is buffered came.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::size_t before = buffer_.size();
        while (fill(timeout)) {
        }
        return eof_ && buffer_.size() == before;
    }

    // Whether the server reset or closed the connection within the time, looked at
    // without reading: a client that reads is no longer one that stopped reading.
    bool hungUpWithoutReading(std::chrono::milliseconds timeout) {
        pollfd p{fd_, 0, 0}; // errors and hang-ups are reported whatever is asked for
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
               (p.revents & (POLLERR | POLLHUP)) != 0;
    }

    // How the server ended the connection, once nothing but what is buffered came: an
    // orderly close (recv returns 0), a reset (ECONNRESET), or neither in time.
    enum class Ending { fin, reset, open };
    Ending ending(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::size_t before = buffer_.size();
        while (fill(timeout)) {
        }
        if (!eof_ || buffer_.size() != before) return Ending::open;
        return reset_ ? Ending::reset : Ending::fin;
    }

    // How the server ended the connection, whatever came before: everything that arrives
    // is dropped, until the end or until nothing came for the timeout.
    Ending endAfterAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        while (fill(timeout))
            buffer_.clear();
        if (!eof_) return Ending::open;
        return reset_ ? Ending::reset : Ending::fin;
    }

  private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            reset_ = reset_ || (n < 0 && errno == ECONNRESET); // a later recv says 0
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    bool eof_ = false;
    bool reset_ = false;
};

// Whether the server has reset this client's connection, without reading from it.
inline bool resetByServer(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

} // namespace testing_client
