// Opens COUNT connections to a loopback port and holds them until standard input
// closes; prints "ready" once each has sent what it sends (and read what it reads).
//
//   hold-connections PORT COUNT                  one request each, read, then idle
//   hold-connections PORT COUNT method BYTES     one request whose method is BYTES long,
//                                                with a body, read, then idle
//   hold-connections PORT COUNT pipeline BYTES   BYTES of page requests pipelined through
//                                                a 4 KiB receive buffer, never read
//
// Bounded: every wait ends after 30 seconds.

#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int waitMilliseconds = 30'000;

// Reads one response to its end (a short header and a body of Content-Length bytes).
bool readResponse(int fd) {
    char buffer[4096];
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMilliseconds) <= 0) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto at = got.find("Content-Length: ");
            std::size_t length =
                at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= end + 4 + length) return true;
        }
    }
}

// Sends each socket its bytes without blocking on any one, so that a server that stops
// reading one of them holds up nobody else; false if some were not taken in time. A
// connection the server resets (as it may a client that takes nothing) is done.
bool sendAll(const std::vector<int>& sockets, const std::string& bytes) {
    std::vector<std::size_t> sent(sockets.size(), 0);
    auto start = std::chrono::steady_clock::now();
    for (bool left = true; left;) {
        left = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sent[i] == bytes.size()) continue;
            ssize_t n = send(sockets[i], bytes.data() + sent[i], bytes.size() - sent[i],
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += static_cast<std::size_t>(n);
            if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) sent[i] = bytes.size();
            if (n < 0 && errno != EAGAIN && sent[i] < bytes.size()) return false;
            left = left || sent[i] < bytes.size();
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(waitMilliseconds))
            return false;
        if (left) usleep(1000);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s PORT COUNT [method|pipeline BYTES]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    std::string mode = argc == 5 ? argv[3] : "idle";
    std::size_t bytes = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
    raiseDescriptorLimit();

    sockaddr_in address = loopback(port);
    std::string request;
    if (mode == "idle") {
        request = "GET /api/password HTTP/1.1\r\nHost: localhost\r\n\r\n";
    } else if (mode == "method") {
        request = std::string(bytes, 'M') +
                  " /api/password HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx";
    } else if (mode == "pipeline") {
        const std::string page = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        while (request.size() + page.size() <= bytes)
            request += page;
    } else {
        std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
        return 2;
    }
    bool reads = mode != "pipeline";

    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // A client that cannot take much at once, so that its responses pile up at the
        // server's end.
        int small = 4096;
        if (!reads) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        sockets.push_back(fd);
    }
    if (!sendAll(sockets, request)) {
        std::fprintf(stderr, "not all requests were taken\n");
        return 1;
    }
    if (reads)
        for (int fd : sockets)
            if (!readResponse(fd)) {
                std::fprintf(stderr, "no response\n");
                return 1;
            }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (int fd : sockets)
        close(fd);
    return 0;
}
