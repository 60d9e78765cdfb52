// The floor for the benchmark: what the kernel allows on this machine for the same
// responses, with nothing of the service's work. One thread per usable CPU, each with its
// own listening socket (SO_REUSEPORT) and epoll loop; per readable connection one recv,
// the same fixed response for every complete header in it, one send. No parsing beyond
// finding "\r\n\r\n" and a "Connection: close" in the header, no date, no randomness; a
// connection whose request asks for it is closed once its responses are sent.
//
//   floor-responder PORT PAGE-FILE
//
// A request whose line begins "GET / " gets the page from PAGE-FILE, every other one a
// fixed 32-byte body, each with the same header fields as the service's responses.

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string response(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nDate: Sun, 20 Dec 2026 12:00:00 GMT\r\nContent-Type: " + type +
           "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string apiResponse, pageResponse;

struct Connection {
    std::string carry;    // the end of the last read, where a header end may start
    std::string pending;  // output the client has not taken
    bool closing = false; // a request asked to close: once the output is out
};

// Whether a header asks to close the connection after its response, in the spelling
// clients send.
bool asksToClose(std::string_view header) {
    for (std::string_view field : {"\r\nConnection: close", "\r\nconnection: close"})
        if (header.find(field) != std::string_view::npos) return true;
    return false;
}

void serve(unsigned short port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    int epoll = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    std::vector<char> in(64 * 1024);
    std::string out;
    epoll_event events[256];
    for (;;) {
        int n = ::epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    event.events = EPOLLIN;
                    event.data.fd = c;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &event);
                    connections[c];
                }
                continue;
            }
            Connection& connection = connections[fd];
            if (events[i].events & EPOLLOUT) {
                ssize_t sent =
                    ::send(fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
                if (sent > 0) connection.pending.erase(0, static_cast<std::size_t>(sent));
                if (connection.pending.empty() && connection.closing) {
                    ::close(fd);
                    connections.erase(fd);
                } else if (connection.pending.empty()) {
                    event.events = EPOLLIN;
                    event.data.fd = fd;
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
                }
                continue;
            }
            ssize_t got = ::recv(fd, in.data(), in.size(), 0);
            if (got <= 0) {
                ::close(fd);
                connections.erase(fd);
                continue;
            }
            std::string_view data(in.data(), static_cast<std::size_t>(got));
            std::string joined;
            if (!connection.carry.empty()) {
                joined = connection.carry;
                joined.append(data);
                data = joined;
            }
            out.clear();
            std::size_t start = 0;
            for (std::size_t end; (end = data.find("\r\n\r\n", start)) != std::string_view::npos;
                 start = end + 4) {
                out += data.substr(start, 6) == "GET / " ? pageResponse : apiResponse;
                if (asksToClose(data.substr(start, end + 2 - start))) {
                    connection.closing = true;
                    start = end + 4;
                    break;
                }
            }
            connection.carry.assign(data.substr(start));
            if (out.empty()) continue;
            if (!connection.pending.empty()) {
                connection.pending += out;
                continue;
            }
            ssize_t sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (done == out.size() && connection.closing) {
                ::close(fd);
                connections.erase(fd);
            } else if (done < out.size()) {
                connection.pending.assign(out, done);
                event.events = EPOLLIN | EPOLLOUT;
                event.data.fd = fd;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor-responder PORT PAGE-FILE\n");
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    apiResponse = response("text/plain; charset=utf-8", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
    pageResponse = response("text/html; charset=utf-8", page);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int threads = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(serve, port);
    for (auto& w : workers)
        w.join();
}
