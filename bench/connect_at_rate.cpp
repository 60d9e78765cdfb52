// Opens COUNT connections to a loopback port, RATE a second (0: all at once, as fast as
// connect returns), makes one request on each that asks to close, and reads each
// response to the close. Prints how many were served. For the spread of new connections
// over the service's workers. With "keep", the requests keep their connections open,
// and all are closed at the end: the spread of long connections that arrive one by one.
//
//   connect-at-rate PORT COUNT RATE [keep]

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "keep") == 0)) {
        std::fprintf(stderr, "usage: %s PORT COUNT RATE [keep]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    int rate = std::atoi(argv[3]);
    bool keep = argc == 5;
    raiseDescriptorLimit();

    sockaddr_in address = loopback(port);
    const std::string request = std::string("GET /api/password HTTP/1.1\r\nHost: localhost\r\n") +
                                (keep ? "" : "Connection: close\r\n") + "\r\n";

    int epoll = epoll_create1(0);
    int open = 0, served = 0;
    std::vector<int> kept;
    char buffer[4096];
    // Responses are read as they come, between connects, so that a slow one holds up
    // nothing; each connection is done when the service closes it.
    auto collect = [&](int timeout) {
        epoll_event events[256];
        int n = epoll_wait(epoll, events, 256, timeout);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            ssize_t got;
            bool responded = false;
            while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                if (std::strncmp(buffer, "HTTP/1.1 200", 12) == 0) ++served, responded = true;
            if (keep && responded) {
                // Served: held open without being watched, closed at the end.
                epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                kept.push_back(fd);
                --open;
            } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
                close(fd);
                --open;
            }
        }
        return n;
    };
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (rate > 0) {
            auto due = start + std::chrono::microseconds(1000000LL * i / rate);
            while (std::chrono::steady_clock::now() < due)
                collect(1);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            std::perror("send");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        ++open;
    }
    // Bounded: a connection the service never closes does not hold this up for ever.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open > 0 && std::chrono::steady_clock::now() < end)
        collect(100);
    for (int fd : kept)
        close(fd);
    std::printf("%d\n", served);
    return served == count ? 0 : 1;
}
