// Opens N keep-alive connections to a loopback port, makes one request on each, then
// holds them idle until standard input closes. Prints "ready" once all are idle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /api/password HTTP/1.1\r\nHost: localhost\r\n\r\n";

    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            std::perror("send");
            return 1;
        }
        sockets.push_back(fd);
    }
    // Read each response to its end (a short header and a 32-byte body).
    char buffer[4096];
    for (int fd : sockets) {
        std::string got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                std::fprintf(stderr, "no response\n");
                return 1;
            }
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "closed\n");
                return 1;
            }
            got.append(buffer, static_cast<std::size_t>(n));
            auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = got.find("Content-Length: ");
                std::size_t length =
                    at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
                if (got.size() >= end + 4 + length) break;
            }
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (int fd : sockets)
        close(fd);
    return 0;
}
