// Steady slow readers, and optionally clients that never read beside them, against a
// loopback port. Each reader pipelines its requests at once and takes the responses at
// a fixed rate; it checks that every response arrives whole and in the order asked
// (pages and help texts alternate, so a lost or doubled one shifts the pattern). The
// attackers arrive later, each pipelining requests whose redirect carries a long
// Location, and never read. Prints what each reader got and when, and how many
// attackers were still connected each second. Bounded in time and count.
//
//   slow-readers PORT [readers=10] [rate=20000] [rcvbuf=0] [requests=300]
//                     [attackers=0] [after=4] [attack-requests=20] [attack-rcvbuf=0]
//                     [seconds=90]
//
// rcvbuf=0 (and attack-rcvbuf=0) leave the receive buffers to the kernel (its default,
// autotuned); a small one for the attackers makes each keep a redirect in the server.

#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, long> options(int argc, char** argv) {
    std::map<std::string, long> o{{"readers", 10},         {"rate", 20000},      {"rcvbuf", 0},
                                  {"requests", 300},       {"attackers", 0},     {"after", 4},
                                  {"attack-requests", 20}, {"attack-rcvbuf", 0}, {"seconds", 90}};
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string::npos || !o.count(a.substr(0, eq))) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
        o[a.substr(0, eq)] = std::atol(a.c_str() + eq + 1);
    }
    return o;
}

int connectTo(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// The i-th request of a reader, and the path it asks for.
const char* pathOf(long i) {
    return i % 3 == 2 ? "/help" : "/";
}

struct Reader {
    int fd = -1;
    std::string toSend;
    std::size_t sent = 0;
    std::string received;
    long taken = 0;
    long inOrder = 0;
    bool wrong = false;
    bool reset = false;
    bool closed = false;
    double endedAt = 0; // seconds from the start: done, reset, closed or wrong
};

// The body length of each path, from one request each on a fresh connection.
std::map<std::string, std::size_t> bodyLengths(int port) {
    std::map<std::string, std::size_t> lengths;
    for (const char* path : {"/", "/help"}) {
        int fd = connectTo(port, 0);
        if (fd < 0) {
            std::perror("connect");
            std::exit(1);
        }
        std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            char chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
            auto end = got.find("\r\n\r\n");
            auto at = got.find("Content-Length: ");
            if (end != std::string::npos && at != std::string::npos && at < end) {
                std::size_t length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
                if (got.size() >= end + 4 + length) {
                    lengths[path] = length;
                    break;
                }
            }
            if (n == 0 || Clock::now() > until) {
                std::fprintf(stderr, "no response for %s\n", path);
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    }
    return lengths;
}

// Whole responses off the front of what the reader received, each checked against the
// path it asked for.
void takeResponses(Reader& r, const std::map<std::string, std::size_t>& lengths, double now) {
    for (;;) {
        auto end = r.received.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::size_t want = lengths.at(pathOf(r.inOrder));
        auto at = r.received.find("Content-Length: ");
        bool ok = r.received.compare(0, 12, "HTTP/1.1 200") == 0 && at != std::string::npos &&
                  at < end && std::strtoul(r.received.c_str() + at + 16, nullptr, 10) == want;
        if (!ok) {
            r.wrong = true;
            r.endedAt = now;
            return;
        }
        if (r.received.size() < end + 4 + want) return;
        r.received.erase(0, end + 4 + want);
        ++r.inOrder;
    }
}

bool established(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

// Sends what is left of a pipelined batch, as far as the socket takes it.
void push(int fd, const std::string& batch, std::size_t& sent) {
    while (sent < batch.size()) {
        ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [name=value...]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    auto o = options(argc, argv);
    raiseDescriptorLimit();

    auto lengths = bodyLengths(port);
    const long rate = o["rate"];
    const long requests = o["requests"];
    std::vector<Reader> readers(static_cast<std::size_t>(o["readers"]));
    auto start = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (Reader& r : readers) {
        r.fd = connectTo(port, static_cast<int>(o["rcvbuf"]));
        if (r.fd < 0) {
            std::perror("connect");
            return 1;
        }
        for (long i = 0; i < requests; ++i)
            r.toSend += std::string("GET ") + pathOf(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }

    // A target that must be cleaned ("//") of bytes each written as three in the
    // redirect: as long as the header limit allows, a 24 KB Location.
    std::string attack =
        "GET //" + std::string(8192 - 26 - 2, '\x80') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string attackBatch;
    for (long i = 0; i < o["attack-requests"]; ++i)
        attackBatch += attack;
    std::vector<int> attackers;
    std::vector<std::size_t> attackSent;
    bool attacked = o["attackers"] == 0;

    double lastReport = 0;
    while (seconds() < o["seconds"]) {
        double now = seconds();
        bool allDone = attacked;
        for (Reader& r : readers) {
            if (r.endedAt > 0 || r.wrong) continue;
            push(r.fd, r.toSend, r.sent);
            // Takes what the rate allows so far, in pieces of a tenth of a second's worth.
            long allowed = static_cast<long>(now * static_cast<double>(rate)) - r.taken;
            if (allowed > 0) {
                char chunk[65536];
                std::size_t ask = static_cast<std::size_t>(std::min<long>(allowed, sizeof chunk));
                ssize_t n = ::recv(r.fd, chunk, ask, 0);
                if (n > 0) {
                    r.taken += n;
                    r.received.append(chunk, static_cast<std::size_t>(n));
                    takeResponses(r, lengths, now);
                } else if (n == 0 || errno != EAGAIN) {
                    r.reset = n < 0 && errno == ECONNRESET;
                    r.closed = n == 0;
                    r.endedAt = now;
                }
            }
            if (r.inOrder == requests && r.endedAt == 0) r.endedAt = now;
            if (r.endedAt == 0) allDone = false;
        }
        if (!attacked && now >= o["after"]) {
            attacked = true;
            for (long i = 0; i < o["attackers"]; ++i) {
                int fd = connectTo(port, static_cast<int>(o["attack-rcvbuf"]));
                if (fd < 0) break;
                attackers.push_back(fd);
                attackSent.push_back(0);
                push(fd, attackBatch, attackSent.back());
            }
            std::printf("%6.1f s: %zu attackers connected\n", seconds(), attackers.size());
        }
        for (std::size_t i = 0; i < attackers.size(); ++i)
            push(attackers[i], attackBatch, attackSent[i]);
        if (now - lastReport >= 1) {
            lastReport = now;
            long open = std::count_if(attackers.begin(), attackers.end(), established);
            long readersDone = 0, readersOpen = 0;
            for (const Reader& r : readers) {
                readersDone += r.inOrder == requests;
                readersOpen += r.endedAt == 0;
            }
            std::printf("%6.1f s: readers %ld done, %ld reading; attackers %ld of %zu connected\n",
                        now, readersDone, readersOpen, open, attackers.size());
        }
        if (allDone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    long whole = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const Reader& r = readers[i];
        const char* how = r.inOrder == requests ? "all"
                          : r.wrong             ? "WRONG response"
                          : r.reset             ? "RESET"
                          : r.closed            ? "CLOSED"
                                                : "unfinished";
        std::printf("reader %zu: %ld of %ld responses in order, %s at %.1f s\n", i, r.inOrder,
                    requests, how, r.endedAt > 0 ? r.endedAt : seconds());
        whole += r.inOrder == requests;
    }
    std::printf("readers with every response: %ld of %zu\n", whole, readers.size());
    for (Reader& r : readers)
        ::close(r.fd);
    for (int fd : attackers)
        ::close(fd);
    return whole == static_cast<long>(readers.size()) ? 0 : 1;
}
