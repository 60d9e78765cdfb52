// Hostile and careless clients against a server on a loopback port, with short
// deadlines so that each case takes seconds. Every loop here is bounded.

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

using testing_client::Client;
using testing_client::get;
using testing_client::resetByServer;
using namespace std::chrono_literals;

namespace {

const http::Route routes[] = {{"/", pageHandler}};

// A tenth of every real timeout, and ten times the real minimum rate: the kernel's receive
// windows do not shrink with the test, so they weigh against these as they do against the
// real figures.
constexpr server::Timeouts shortTimeouts{.header = 1000ms,
                                         .body = 1500ms,
                                         .idle = 2000ms,
                                         .write = 1000ms,
                                         .drain = 500ms,
                                         .takeWindow = 3000ms,
                                         .minTakeRate = 10 * 1024};

// True if an ordinary client is served. Patient, since a loaded machine can take a
// second or more; a server that stopped serving fails all the same.
bool stillServes(unsigned short port) {
    Client client(port);
    client.send(get);
    auto response = client.read(10s);
    return response && response->status == "200";
}

class AttackTest : public testing::Test {
  protected:
    bool stillServes() { return ::stillServes(port); }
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

using Clock = std::chrono::steady_clock;

// The stages' deadlines one by one are in the stage tests, on a clock the test moves;
// here the sweep of a running server enforces the header deadline, bytes trickling in
// or not.
TEST_F(AttackTest, TricklingBytesDoesNotExtendTheHeaderDeadline) {
    Client client(port);
    std::string header = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 'x');
    auto start = Clock::now();
    bool closed = false;
    for (char byte : header) {
        try {
            client.send(std::string_view(&byte, 1));
        } catch (const std::exception&) {
            closed = true;
            break;
        }
        if (client.closedByPeer(100ms)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LE(Clock::now() - start, shortTimeouts.header + 1s);
}

// A client that sends a deep pipeline at once: a server behind on its responses reads
// no more, so the rest must fit into the client's own send buffer, or its send would
// wait for the server.
void roomToSend(Client& client) {
    int room = 256 * 1024;
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

TEST_F(AttackTest, AClientThatStopsReadingIsDropped) {
    // 2,000 responses overflow the kernel's buffers and wait in the server; 12 fit in the
    // kernel's send buffer, so the server is done writing and only the kernel waits. Side
    // by side, since each waits out the write timeout.
    std::vector<std::thread> clients;
    for (int requests : {2000, 12})
        clients.emplace_back([this, requests] {
            Client client(port);
            int small = 4096;
            setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            roomToSend(client);
            std::string batch;
            for (int i = 0; i < requests; ++i)
                batch += get;
            client.send(batch);
            // A bound, not a measure of speed: on a loaded machine the looks come late.
            EXPECT_TRUE(client.hungUpWithoutReading(shortTimeouts.write + 30s))
                << requests << " requests";
            EXPECT_TRUE(stillServes());
            // Reading now finds the connection reset: nothing like all the responses arrive,
            // and what the kernel held for the client is gone, not left to be read later.
            std::size_t responses = 0;
            while (client.read(500ms))
                ++responses;
            EXPECT_LT(responses, static_cast<std::size_t>(requests)) << requests << " requests";
            EXPECT_EQ(client.endAfterAll(1s), Client::Ending::reset) << requests << " requests";
        });
    for (std::thread& t : clients)
        t.join();
}

// "n=<number>;" and padding, about 4 KB: the number is the request's own, so that the
// order in which responses arrive can be checked.
void numberedHandler(http::Response& response, const http::Request& request) {
    std::string body = "n=" + std::string(request.target.substr(1)) + ";";
    body.resize(4000, 'p');
    response.contentType = "text/plain; charset=utf-8";
    response.setBody(std::move(body));
}

struct SteadyRead {
    int inOrder = 0;          // responses that arrived, each the next one asked for
    bool reset = false;       // the connection was reset
    bool stillUsable = false; // after all of them, one more request was served
};

// Pipelines requests for /0, /1, ... and reads the responses at a steady rate through a
// small receive buffer (or the one given: 0 is the kernel's default), so that most of
// them wait in the server or its kernel; for at most the given time.
SteadyRead readSteadily(unsigned short port, int requests, std::size_t bytesPerSecond,
                        std::chrono::milliseconds atMost, int receiveBuffer = 16 * 1024) {
    Client client(port, false, receiveBuffer);
    std::string batch;
    for (int i = 0; i < requests; ++i)
        batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    client.send(batch);
    SteadyRead result;
    std::string received;
    std::size_t taken = 0;
    auto start = Clock::now();
    char chunk[2048];
    while (result.inOrder < requests && Clock::now() - start < atMost) {
        // Ahead of the rate: wait until it has caught up.
        auto due = start + std::chrono::microseconds(taken * 1'000'000 / bytesPerSecond);
        std::this_thread::sleep_until(due);
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(client.fd(), chunk, std::min(sizeof chunk, bytesPerSecond / 10 + 1), 0);
        if (n <= 0) {
            result.reset = n < 0 && errno == ECONNRESET;
            break;
        }
        taken += static_cast<std::size_t>(n);
        received.append(chunk, static_cast<std::size_t>(n));
        // Whole responses only: the header, then the 4,000 bytes of the body.
        for (std::size_t end; (end = received.find("\r\n\r\n")) != std::string::npos &&
                              received.size() >= end + 4 + 4000;) {
            std::string expected = "n=" + std::to_string(result.inOrder) + ";";
            if (received.compare(end + 4, expected.size(), expected) != 0) return result;
            ++result.inOrder;
            received.erase(0, end + 4 + 4000);
        }
    }
    if (result.inOrder == requests) {
        client.send(get);
        auto response = client.read(2s);
        result.stillUsable = response && response->status == "200";
    }
    return result;
}

// A client on a slow link that keeps reading keeps its connection, however long its
// responses take to drain: the write deadline counts from the last time it took more,
// and every reader above the minimum take rate (the default, 1 KiB/s) passes every take
// window. Each reads for about three times the write timeout and the take window.
// (On loopback a receiver opens its window only by half its buffer at a time, so even a
// steady reader leaves the server's queue unchanged for a while: the timeout here is
// long enough for the slowest rate.)
TEST(ClientBehind, ThatKeepsTakingGetsEveryResponseInOrder) {
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    timeouts.write = 2s;
    timeouts.takeWindow = 2s;
    RunningServer running{numbered, 2, timeouts};
    struct Rate {
        std::size_t bytesPerSecond;
        int requests; // about six seconds' worth
    };
    const Rate rates[] = {{20'000, 30}, {60'000, 90}, {200'000, 300}};
    std::vector<std::thread> readers;
    SteadyRead results[std::size(rates)];
    for (std::size_t i = 0; i < std::size(rates); ++i)
        readers.emplace_back([&, i] {
            results[i] =
                readSteadily(running.port, rates[i].requests, rates[i].bytesPerSecond, 10s);
        });
    for (std::thread& t : readers)
        t.join();
    for (std::size_t i = 0; i < std::size(rates); ++i) {
        EXPECT_EQ(results[i].inOrder, rates[i].requests) << rates[i].bytesPerSecond << " B/s";
        EXPECT_FALSE(results[i].reset) << rates[i].bytesPerSecond << " B/s";
        EXPECT_TRUE(results[i].stillUsable) << rates[i].bytesPerSecond << " B/s";
    }
}

// A steady reader keeps its connection whatever its receive buffer. With the kernel's
// default one, its TCP acknowledges nothing for long stretches while it reads: the
// buffer goes back to the window only in whole pieces, up to all it holds at once (64 to
// 128 KB here; some 340 KB with a 1 MiB buffer). The rates are 2, 5 and 10 times the
// minimum, as 2, 5 and 10 kB/s are against the real 1 KB/s.
TEST(ClientBehind, WithAnyReceiveBufferGetsEveryResponseInOrder) {
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    // The last responses wait in the reader's own kernel for seconds after the server's
    // send queue has emptied: the idle timeout runs from then, and the request made after
    // them must find the connection still open.
    timeouts.idle = 20s;
    RunningServer running{numbered, 2, timeouts};
    constexpr std::size_t least = shortTimeouts.minTakeRate;
    struct Case {
        std::size_t bytesPerSecond;
        int receiveBuffer; // 0: the kernel's default
        int requests;      // about 8 s worth, or 20 s for the largest buffer
    };
    const Case cases[] = {
        {2 * least, 0, 40},
        {5 * least, 0, 100},
        {10 * least, 0, 200},
        {2 * least, 8 * 1024, 40},
        {10 * least, 1024 * 1024, 500},
    };
    std::vector<std::thread> readers;
    SteadyRead results[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i)
        readers.emplace_back([&, i] {
            results[i] = readSteadily(running.port, cases[i].requests, cases[i].bytesPerSecond, 40s,
                                      cases[i].receiveBuffer);
        });
    for (std::thread& t : readers)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string name = std::to_string(cases[i].bytesPerSecond) + " B/s, receive buffer " +
                           std::to_string(cases[i].receiveBuffer);
        EXPECT_EQ(results[i].inOrder, cases[i].requests) << name;
        EXPECT_FALSE(results[i].reset) << name;
        EXPECT_TRUE(results[i].stillUsable) << name;
    }
}

// A client with the default receive buffer that takes nothing is still reset: not at the
// write timeout, since its kernel took enough to read for longer (it could be reading it
// still), but once that would have lasted it at the minimum rate.
TEST(ClientTakingNothing, IsResetOnceWhatItTookWouldHaveLastedIt) {
    server::Timeouts timeouts = shortTimeouts;
    timeouts.minTakeRate = 32 * 1024; // the 64 to 128 KB its kernel takes: 2 to 4 s
    RunningServer running{routes, 2, timeouts};
    Client client(running.port);
    std::string batch;
    for (int i = 0; i < 100; ++i) // more than the kernel's buffers take
        batch += get;
    client.send(batch);
    auto start = Clock::now();
    std::this_thread::sleep_for(timeouts.write + 500ms);
    EXPECT_FALSE(resetByServer(client.fd())) << "reset at the write timeout";
    while (!resetByServer(client.fd()) && Clock::now() - start < 10s)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(resetByServer(client.fd())) << "never reset";
}

// A client that takes a little now and then, often enough never to stall for a whole
// write timeout but below the minimum rate over a take window, is reset all the same.
TEST(ClientBehind, BelowTheMinimumRateIsReset) {
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    timeouts.write = 2s; // as above: a 20 kB/s reader never stalls for that long
    timeouts.takeWindow = 3s;
    timeouts.minTakeRate = 64 * 1024; // for the test: a 20 kB/s reader is below it
    RunningServer running{numbered, 2, timeouts};
    auto start = Clock::now();
    SteadyRead result = readSteadily(running.port, 60, 20'000, 15s); // 12 s at that rate
    EXPECT_TRUE(result.reset);
    EXPECT_LT(result.inOrder, 60);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(AttackTest, ResetsMidResponseAndFloodsCostNobodyElse) {
    // Pipelined requests, then a reset while the responses are being written.
    for (int i = 0; i < 20; ++i) {
        Client client(port);
        std::string batch;
        for (int r = 0; r < 200; ++r)
            batch += get;
        client.send(batch);
        linger reset{1, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(stillServes());

    // 100 MB thrown at the server: it refuses the body after 1 MiB and hangs up.
    Client flood(port);
    flood.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "100000\r\n" + std::string(0x100000, 'f') + "\r\n";
    std::size_t sent = 0;
    try {
        while (sent < 100 * 1000 * 1000) {
            flood.send(chunk);
            sent += chunk.size();
        }
    } catch (const std::exception&) {
        // the server closed the connection: that is the point
    }
    EXPECT_LT(sent, 100u * 1000 * 1000);
    EXPECT_TRUE(stillServes());
}

// After a bad request the server reads and drops what still comes, so that its response
// is not lost to a reset, but only so much: arriving in small pieces must not extend it.
TEST_F(AttackTest, DrainingBeforeCloseIsBoundedOverAllPieces) {
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(refuse(client));
    const std::string piece(64 * 1024, 'x');
    std::size_t sent = 0;
    try {
        for (auto start = Clock::now(); sent < 4 * 1024 * 1024 && Clock::now() - start < 400ms;
             sent += piece.size()) {
            client.send(piece);
            std::this_thread::sleep_for(2ms);
        }
    } catch (const std::exception&) {
        // the server stopped reading and closed: that is the point
    }
    EXPECT_LT(sent, 4u * 1024 * 1024);
}

// And only for so long, the draining stage's own deadline: a client that goes on
// sending a byte now and then finds the connection gone once it has passed.
TEST_F(AttackTest, DrainingEndsAtItsOwnDeadline) {
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(refuse(client));
    auto start = Clock::now();
    bool gone = false;
    while (!gone && Clock::now() - start < shortTimeouts.idle + 2s) {
        try {
            client.send("x");
        } catch (const std::exception&) {
            gone = true; // the server's RST to a byte sent after it closed
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    auto took = Clock::now() - start;
    EXPECT_GE(took, shortTimeouts.drain - 100ms);
    EXPECT_LE(took, shortTimeouts.drain + 1s);
}

std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The resident memory once it is down to `bound`, or what it is after `atMost`. Memory
// freed is handed back after a sweep, which a loaded machine may run late.
std::size_t residentOnceAtMost(pid_t pid, std::size_t bound,
                               std::chrono::milliseconds atMost = 10s) {
    std::size_t resident = residentBytes(pid);
    for (auto start = Clock::now(); resident > bound && Clock::now() - start < atMost;) {
        std::this_thread::sleep_for(100ms);
        resident = residentBytes(pid);
    }
    return resident;
}

bool allowDescriptors(rlim_t wanted) {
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
                         std::size_t keptCeiling = server::defaultKeptCeiling,
                         http::RouteTable table = routes) {
        int ports[2];
        if (pipe(ports) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            ::close(ports[0]);
            server::Server server(table, 2, timeouts, keptCeiling);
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

TEST(ManyConnections, TenThousandIdleAreAllServedAndLeaveNothingBehind) {
    constexpr int count = 10'000;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    // The usual deadlines, but a sweep every tenth of a second (a tenth of the write
    // timeout): the memory freed is handed back after the next one.
    ChildServer server({.write = 1000ms});
    std::vector<std::size_t> resident;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(std::make_unique<Client>(server.port));
        for (auto& c : clients)
            c->send(get);
        int served = 0;
        for (auto& c : clients)
            served += c->read() ? 1 : 0;
        EXPECT_EQ(served, count) << "round " << round;
        clients.clear();
        // The first rounds set the high-water mark; later rounds must not add to it once
        // a sweep has handed back what they freed.
        std::this_thread::sleep_for(1500ms);
        resident.push_back(round < 2 ? residentBytes(server.pid)
                                     : residentOnceAtMost(server.pid, resident[1] + 1024 * 1024));
    }
    if (underAddressSanitizer || underThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own";
    for (std::size_t round = 2; round < resident.size(); ++round)
        EXPECT_LE(resident[round], resident[1] + 1024 * 1024) << "round " << round;
}

// Clients that pipeline page requests and never read: each costs the process the one
// response it is writing and a small fixed piece of input, however much it pipelines,
// since a connection that is behind reads no more (the rest waits in the kernel); and
// once they are reset, the memory goes back to the system.
TEST(ClientsTakingNothing, CostOneResponseEachAndGiveTheMemoryBack) {
    constexpr int count = 1500;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    struct Case {
        const char* name;
        std::size_t requests;
        std::size_t bound; // resident bytes per connection
    };
    // A page of 4.2 KB, the connection itself, and: what is left of 100 requests, or
    // one read of them.
    const Case cases[] = {
        {"100 page requests", 100, 8 * 1024},
        {"100 KB of page requests", 100'000 / get.size(), 16'000},
    };
    for (const Case& c : cases) {
        server::Timeouts timeouts = shortTimeouts;
        timeouts.write = 4s; // all of them connected and behind before the first is reset
        ChildServer server(timeouts);
        {
            Client warm(server.port);
            warm.send(get);
            ASSERT_TRUE(warm.read());
        }
        std::size_t before = residentBytes(server.pid);
        std::string batch;
        for (std::size_t i = 0; i < c.requests; ++i)
            batch += get;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(server.port, false, 4096));
            roomToSend(*clients.back());
            clients.back()->send(batch);
        }
        std::this_thread::sleep_for(1s);
        std::size_t behind = residentBytes(server.pid);
        EXPECT_TRUE(stillServes(server.port)) << c.name;

        // Reset at the write timeout; the memory they held is handed back after a sweep.
        std::this_thread::sleep_for(timeouts.write + 1500ms);
        EXPECT_EQ(clients.front()->endAfterAll(1s), Client::Ending::reset) << c.name;
        EXPECT_EQ(clients.back()->endAfterAll(1s), Client::Ending::reset) << c.name;
        std::size_t after = residentOnceAtMost(server.pid, before + 4 * 1024 * 1024);
        std::cout << c.name << ": resident " << before / 1024 << " KiB before, " << behind / 1024
                  << " KiB with " << count << " clients behind (" << (behind - before) / count
                  << " B each), " << after / 1024 << " KiB after\n";
        if (underAddressSanitizer || underThreadSanitizer) continue;
        EXPECT_LT((behind - before) / count, c.bound) << c.name;
        EXPECT_LT(after, before + 4 * 1024 * 1024) << c.name;
    }
    if (underAddressSanitizer || underThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own for every block";
}

// An idle keep-alive connection costs what an idle one costs, whatever its last request
// carried: nothing of a long method, target or header stays with it once the memory
// freed is handed back.
TEST(ManyConnections, IdleCostsTheSameAfterAnyRequest) {
    constexpr int count = 3000;
    constexpr int others = 600; // closed, so that the workers hand freed memory back
    if (!allowDescriptors(count + others + 100)) GTEST_SKIP() << "needs more descriptors";
    if (underAddressSanitizer || underThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own for every block";
    std::string fields;
    for (int i = 0; fields.size() < 7800; ++i)
        fields += "X-Field-" + std::to_string(i) + ": some value\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    // Each with a body that comes with the header, so that the method and the target are
    // kept for it.
    const Case cases[] = {
        {"a short request", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"},
        {"an 8,000-byte method",
         std::string(8000, 'M') + " / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"},
        {"an 8,000-byte target",
         "POST /" + std::string(8000, 't') + " HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"},
        {"7,800 bytes of fields",
         "POST / HTTP/1.1\r\nHost: a\r\n" + fields + "Content-Length: 1\r\n\r\nx"},
    };
    for (const Case& c : cases) {
        ChildServer server;
        std::vector<std::unique_ptr<Client>> closing;
        for (int i = 0; i < others; ++i)
            closing.push_back(std::make_unique<Client>(server.port));
        std::size_t before = residentBytes(server.pid);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(server.port));
            clients.back()->send(c.request);
        }
        int served = 0;
        for (auto& client : clients) {
            auto response = client->read();
            served += response && response->status == "200";
        }
        EXPECT_EQ(served, count) << c.name;
        closing.clear();
        std::this_thread::sleep_for(1500ms); // a sweep, which hands the memory back
        std::size_t idle = residentBytes(server.pid);
        std::size_t each = idle > before ? (idle - before) / count : 0;
        std::cout << c.name << ": " << each << " B per idle connection\n";
        EXPECT_LT(each, 2000u) << c.name;
    }
}

// Clients that leave after sending most of a header: each connection held its start,
// and once they have closed the memory goes back to the system, although the few that
// stay keep some of every stretch of the heap in use.
TEST(LeavingClients, GiveTheMemoryTheirRequestsHeldBack) {
    constexpr int count = 1500;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    server::Timeouts timeouts;
    timeouts.header = 30s; // only the clients end their connections here
    ChildServer server(timeouts);
    {
        Client warm(server.port);
        warm.send(get);
        ASSERT_TRUE(warm.read());
    }
    std::size_t before = residentBytes(server.pid);
    const std::string unfinished = "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(7000, 'a');
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        clients.back()->send(unfinished);
    }
    std::this_thread::sleep_for(1s);
    std::size_t holding = residentBytes(server.pid);
    for (int i = 0; i < count; ++i)
        if (i % 50 != 0) clients[i].reset();
    std::size_t after = residentOnceAtMost(server.pid, before + 4 * 1024 * 1024);
    std::cout << "resident: " << before / 1024 << " KiB before, " << holding / 1024 << " KiB with "
              << count << " unfinished headers, " << after / 1024 << " KiB after\n";
    if (underAddressSanitizer || underThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own for every block";
    EXPECT_GT(holding, before + 8 * 1024 * 1024); // what there is to give back
    EXPECT_LT(after, before + 4 * 1024 * 1024);
}

// Past the ceiling, clients that do not read are reset, as many as it takes and no more,
// while ordinary clients beside them are served. It counts what the kernel holds for
// each client that is behind, also for one whose responses all fit into the kernel's
// buffers, which the service keeps nothing for.
TEST(ClientsTakingNothing, PastTheCeilingAsManyAsItTakesAreReset) {
    constexpr int count = 600;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    server::Timeouts timeouts = shortTimeouts;
    timeouts.write = 30s; // only the ceiling resets anyone here
    struct Case {
        const char* name;
        int requests;
        std::chrono::milliseconds settle; // until every one of them is seen to be behind
    };
    const Case cases[] = {
        {"output kept", 100, 1s},
        // Three pages fit into the kernel's buffers; an idle wait looks at its send queue
        // a tenth of the write timeout after it began.
        {"only in the kernel", 3, timeouts.write / server::looksPerWrite + 1s},
    };
    for (const Case& c : cases) {
        // What some two hundred of them keep: the rest of the page the kernel took part
        // of, and what the kernel holds for each.
        ChildServer server(timeouts, 200 * server::behindKernelBytes);
        std::string batch;
        for (int i = 0; i < c.requests; ++i)
            batch += get;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Client>(server.port, false, 4096));
            clients.back()->send(batch);
            if (i % 100 == 0) {
                EXPECT_TRUE(stillServes(server.port)) << c.name << ", after " << i;
            }
        }
        std::this_thread::sleep_for(c.settle);
        EXPECT_TRUE(stillServes(server.port)) << c.name;
        int reset = 0;
        for (auto& client : clients)
            reset += resetByServer(client->fd());
        // Those left keep up to nine tenths of the ceiling: some 180 of them.
        EXPECT_GT(reset, count / 2) << c.name;
        EXPECT_LT(reset, count - 50) << c.name;
    }
}

// Requests whose redirect is as long as the header limit allows: a target to be cleaned
// ("//") of bytes each written as three in the Location, some 24 KB of it.
std::string longRedirects(int count) {
    std::string request = "GET //" + std::string(8000, '\x80') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string batch;
    for (int i = 0; i < count; ++i)
        batch += request;
    return batch;
}

// Past the ceiling, those that cost most for what they took go first: clients that never
// read, each keeping a long redirect and its requests for the little their kernel took,
// before steady readers that keep a page or less for the hundreds of kilobytes they
// took. Each attacker is followed by an idle connection, so that all of them land on one
// worker: the ceiling is the process's, and which worker a connection is on changes
// nothing.
TEST(ClientsTakingNothing, PastTheCeilingThoseThatTookLeastForWhatTheyKeepGoFirst) {
    constexpr int attackers = 400;
    if (!allowDescriptors(2 * attackers + 100)) GTEST_SKIP() << "needs more descriptors";
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    // Longer than the test, for what the attackers' kernels take (64 to 128 KB): only the
    // ceiling resets anyone here. The readers' stalls between two steps of their windows
    // span several looks.
    timeouts.write = 10s;
    timeouts.minTakeRate = 1024;
    timeouts.idle = 20s; // the readers' last responses wait in their kernels for seconds
    ChildServer server(timeouts, 1024 * 1024, numbered);
    // More than their kernels hold: the server keeps a response for each too. 16 s.
    constexpr int readers = 4, requests = 200;
    SteadyRead results[readers];
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back(
            [&, i] { results[i] = readSteadily(server.port, requests, 50'000, 30s, 0); });
    std::this_thread::sleep_for(1s);
    const std::string batch = longRedirects(20);
    std::vector<std::unique_ptr<Client>> attacking, idle;
    for (int i = 0; i < attackers; ++i) {
        // A small receive buffer, so that each keeps a redirect in the server; all its
        // requests in its own send buffer, so that the server reads them as it chooses.
        attacking.push_back(std::make_unique<Client>(server.port, false, 4096));
        idle.push_back(std::make_unique<Client>(server.port));
        int room = 2 * static_cast<int>(batch.size());
        ::setsockopt(attacking.back()->fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::fcntl(attacking.back()->fd(), F_SETFL, O_NONBLOCK);
        [[maybe_unused]] auto n =
            ::send(attacking.back()->fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
    }
    for (std::thread& t : threads)
        t.join();
    int reset = 0;
    for (auto& a : attacking)
        reset += resetByServer(a->fd());
    EXPECT_GT(reset, 0) << "the ceiling never bit";
    for (int i = 0; i < readers; ++i) {
        EXPECT_EQ(results[i].inOrder, requests) << "reader " << i;
        EXPECT_FALSE(results[i].reset) << "reader " << i;
        EXPECT_TRUE(results[i].stillUsable) << "reader " << i;
    }
}

// The process stopped (SIGSTOP, a long page fault, a paused VM) for longer than every
// deadline while its clients sent requests: what arrived in time is served, not
// judged late before it was read. More clients than one wait takes in events.
TEST(Stall, RequestsThatArrivedWhileTheServerWasStoppedAreServed) {
    constexpr int count = 700;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    constexpr server::Timeouts brief{
        .header = 500ms, .body = 500ms, .idle = 500ms, .write = 500ms, .drain = 500ms};
    ChildServer server(brief);
    // Each client's first request is served before the stop, all at once rather than one
    // after the other: on a loaded machine, 700 round trips in a row could outlast the
    // first clients' idle wait, which would close them in time before the stop.
    std::vector<std::unique_ptr<Client>> clients;
    auto setupStart = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        clients.back()->send(get);
    }
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(clients[i]->read()) << "client " << i;
    ASSERT_LT(std::chrono::steady_clock::now() - setupStart, brief.idle)
        << "the first clients' idle wait ran out before the stop";
    kill(server.pid, SIGSTOP);
    for (auto& c : clients)
        c->send(get);
    std::this_thread::sleep_for(brief.idle + 500ms);
    kill(server.pid, SIGCONT);
    int served = 0;
    for (auto& c : clients) {
        auto response = c->read(5s);
        served += response && response->status == "200" ? 1 : 0;
    }
    EXPECT_EQ(served, count);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(DescriptorExhaustion, BacksOffAndRecovers) {
    server::Server server(routes, 2);
    server.listen("127.0.0.1:0");
    // Room for what is open now and a few connections, and no way to raise it.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t open = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++open;
    limit.rlim_cur = limit.rlim_max = open + 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    testing::internal::CaptureStderr();
    std::thread thread([&] { server.run(); });

    // Clients and server share the process's descriptors, and whether the client's
    // socket or the server's accept takes the last one depends on how many are open
    // already. A reserved descriptor settles it: once the clients run out, it is
    // handed to one more client, whose connection the server can then not accept.
    int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reserve, 0);
    std::vector<std::unique_ptr<Client>> clients;
    auto connect = [&] {
        try {
            clients.push_back(std::make_unique<Client>(server.port()));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // One at a time, so that the server accepts each before the next.
    for (int i = 0; i < 100 && connect(); ++i) {
        if (i < 5) {
            clients.back()->send(get);
            ASSERT_TRUE(clients.back()->read()) << "client " << i;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(clients.size(), 10u);
    // Should the server take the freed descriptor first, it is for a connection still
    // waiting after the pause, one the server has already failed to accept.
    std::this_thread::sleep_for(200ms);
    ::close(reserve);
    connect();
    std::this_thread::sleep_for(50ms);
    clients.front()->send(get);
    EXPECT_TRUE(clients.front()->read()) << "an open connection is still served";

    // While accept fails, the process stays near idle instead of spinning.
    double before = cpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds() - before, 0.2);

    clients.clear();
    auto start = Clock::now();
    bool served = false;
    while (!served && Clock::now() - start < 3s) {
        try {
            Client client(server.port());
            client.send(get);
            served = client.read(1s).has_value();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(served);
    EXPECT_LT(Clock::now() - start, 1s);
    server.stop();
    thread.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Neue Verbindungen warten: Too many open files"), std::string::npos) << log;
}

void tinyHandler(http::Response& response, const http::Request&) {
    response.body = "ok";
}

const http::Route tiny[] = {{"/", tinyHandler}};

// One client pipelining flat out for a while, then asking to close: what it sent and
// what came back. Header fields cost the server parsing and the client nothing, so
// the client stays ahead and the server's input never runs dry.
struct FlatOut {
    std::size_t requests = 0;
    std::size_t received = 0; // bytes
    bool reset = false;
};

FlatOut pipelineFlatOut(unsigned short port, std::chrono::milliseconds duration) {
    std::string request = "GET / HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 12; ++i)
        request += "X-Field-" + std::to_string(i) + ": a value to be parsed and dropped\r\n";
    request += "\r\n";
    std::string batch;
    for (int i = 0; i < 500; ++i)
        batch += request;

    // The first batch goes out as the connection opens: one that stays silent for its
    // header deadline is closed, rightly, and on a loaded machine starting a thread can
    // take that long.
    Client client(port);
    int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client.send(batch);
    FlatOut result;
    std::atomic<std::size_t> requests{500};
    std::thread writer([&] {
        try {
            for (auto start = Clock::now(); Clock::now() - start < duration;) {
                client.send(batch);
                requests += 500;
            }
            client.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
            requests += 1;
        } catch (const std::exception&) {
            // the server cut the connection: the counts show it
        }
    });
    char buffer[65536];
    const auto end = Clock::now() + duration + 20s;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        // Bounded: a server that stalls fails the test in its time, not CTest's.
        pollfd ready{client.fd(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.reset = n < 0;
            break;
        }
        result.received += static_cast<std::size_t>(n);
    }
    // The writer may be blocked on a server that reads no more.
    ::shutdown(client.fd(), SHUT_RDWR);
    writer.join();
    result.requests = requests;
    return result;
}

// The connection always has input unread, so it is being served the whole time and no
// deadline may cut it. Every response arrives, then a clean close.
TEST(BusyConnection, IsNeverCutByADeadlineWhileItIsServed) {
    // Three times the header and body deadlines; these long enough that a client whose
    // thread a loaded machine holds back still sends more before the server runs dry.
    constexpr server::Timeouts quick{
        .header = 1000ms, .body = 1000ms, .idle = 2000ms, .write = 1000ms, .drain = 500ms};
    RunningServer running{tiny, 1, quick};
    FlatOut flat = pipelineFlatOut(running.port, 3000ms);

    // Every response has the same size, but for the last one's "Connection: close".
    Client probe(running.port);
    probe.send(get);
    auto response = probe.read();
    ASSERT_TRUE(response);
    std::size_t size = response->header.size() + 2 + response->body.size();
    std::size_t closing = std::string_view("Connection: close\r\n").size();
    EXPECT_FALSE(flat.reset) << "the connection was reset";
    EXPECT_GT(flat.requests, 1000u);
    EXPECT_EQ(flat.received, flat.requests * size + closing)
        << flat.received / size << " of " << flat.requests << " responses";
}

// The other side of the same coin: while one client keeps its worker busy, the
// deadlines of every other connection on that worker still hold.
TEST(BusyConnection, LeavesTheDeadlinesOfOthersOnItsWorkerInForce) {
    RunningServer running{tiny, 1, shortTimeouts};
    std::atomic<bool> closedInTime{false};
    std::thread silent([&] {
        Client client(running.port);
        auto start = Clock::now();
        bool closed = client.closedByPeer(shortTimeouts.header + 2s);
        closedInTime = closed && Clock::now() - start < shortTimeouts.header + 1s;
    });
    std::this_thread::sleep_for(50ms);
    FlatOut flat = pipelineFlatOut(running.port, shortTimeouts.header + 2s);
    silent.join();
    EXPECT_GT(flat.requests, 1000u);
    EXPECT_TRUE(closedInTime) << "a silent connection outlived its header deadline";
}

TEST_F(AttackTest, SlowClientsDoNotDelayOrdinaryOnes) {
    constexpr int slow = 1500;
    if (!allowDescriptors(2 * slow + 400)) GTEST_SKIP() << "needs more descriptors";
    std::atomic<bool> done{false};
    // Slowloris: many connections that never finish their header.
    std::thread trickle([&] {
        std::vector<std::unique_ptr<Client>> clients;
        auto start = Clock::now();
        while (!done && Clock::now() - start < 10s) {
            while (clients.size() < slow) {
                clients.push_back(std::make_unique<Client>(port));
                clients.back()->send("GET / HTTP/1.1\r\n");
            }
            for (auto& c : clients) {
                try {
                    c->send("X-a: b\r\n");
                } catch (const std::exception&) {
                    c.reset(); // closed by its deadline: make a new one
                }
            }
            std::erase(clients, nullptr);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<double> latencies;
    auto start = Clock::now();
    while (Clock::now() - start < 4s) {
        auto begin = Clock::now();
        EXPECT_TRUE(stillServes());
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    trickle.join();
    // A loaded machine delays the odd request by a hundred milliseconds or more; slow
    // clients that held a worker up would delay most of them, and some by a deadline.
    std::sort(latencies.begin(), latencies.end());
    double median = latencies[latencies.size() / 2];
    double p99 = latencies[latencies.size() * 99 / 100];
    EXPECT_LT(median, 100.0) << "median " << median << " ms over " << latencies.size()
                             << " requests";
    EXPECT_LT(p99, 1000.0) << "p99 " << p99 << " ms over " << latencies.size() << " requests";
}

} // namespace
