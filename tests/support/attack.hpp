#pragma once

// Hostile and careless clients against a server on a loopback port, with short
// deadlines so that each case takes seconds: what the attack tests share. Every loop in
// them is bounded.

#include "running_server.hpp"
#include "sanitizers.hpp"
#include "server/server.hpp"
#include "server/socket_buffers.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

namespace attack {

using testing_client::Client;
using testing_client::get;
using testing_client::resetByServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const http::Route routes[] = {{"/", pageHandler}};

// A tenth of every real timeout, and ten times the real minimum rate: the kernel's receive
// windows do not shrink with the test, so they weigh against these as they do against the
// real figures.
constexpr server::Timeouts shortTimeouts{.header = 1000ms,
                                         .body = 1500ms,
                                         .idle = 2000ms,
                                         .take = 1000ms,
                                         .drain = 500ms,
                                         .takeWindow = 3000ms,
                                         .minTakeRate = 10 * 1024};

// True if an ordinary client is served. Patient, since a loaded machine can take a
// second or more; a server that stopped serving fails all the same.
inline bool stillServes(unsigned short port) {
    Client client(port);
    client.send(get);
    auto response = client.read(10s);
    return response && response->status == "200";
}

class AttackTest : public testing::Test {
  protected:
    bool stillServes() { return attack::stillServes(port); }
    // A request refused: the server reads and drops what the client still sends.
    void refuse(Client& client) {
        client.send("BAD\r\n\r\n");
        auto response = client.read(2s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, "400");
    }

    RunningServer running{routes, 2, shortTimeouts};
    unsigned short port = running.port;
};

// A client that sends a deep pipeline at once: a server behind on its responses reads
// no more, so the rest must fit into the client's own send buffer, or its send would
// wait for the server.
inline void roomToSend(Client& client) {
    int room = 256 * 1024;
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

inline std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The resident memory once it is down to `bound`, or what it is after `atMost`. Memory
// freed is handed back after a sweep, which a loaded machine may run late.
inline std::size_t residentOnceAtMost(pid_t pid, std::size_t bound,
                                      std::chrono::milliseconds atMost = 10s) {
    std::size_t resident = residentBytes(pid);
    for (auto start = Clock::now(); resident > bound && Clock::now() - start < atMost;) {
        std::this_thread::sleep_for(100ms);
        resident = residentBytes(pid);
    }
    return resident;
}

inline bool allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// A server in a child process, so that it and the clients each have their own
// descriptor limit and its memory can be read on its own.
struct ChildServer {
    explicit ChildServer(server::Timeouts timeouts = {},
                         std::size_t heldCeiling = server::defaultHeldCeiling,
                         http::RouteTable table = routes) {
        int ports[2];
        if (pipe(ports) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            ::close(ports[0]);
            server::Server server(table, 2, timeouts, heldCeiling);
            server.listen("127.0.0.1:0");
            unsigned short p = server.port();
            [[maybe_unused]] auto n = write(ports[1], &p, sizeof p);
            server.run();
            _exit(0);
        }
        ::close(ports[1]);
        if (read(ports[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
        ::close(ports[0]);
    }
    ~ChildServer() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    unsigned short port = 0;
};

} // namespace attack
