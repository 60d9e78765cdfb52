// A process stopped while its clients send, and connections that keep their worker
// busy: deadlines neither cut what is being served nor lapse for the others.

#include "attack.hpp"

using namespace attack;

namespace {

// The process stopped (SIGSTOP, a long page fault, a paused VM) for longer than every
// deadline while its clients sent requests: what arrived in time is served, not
// judged late before it was read. More clients than one wait takes in events.
TEST(Stall, RequestsThatArrivedWhileTheServerWasStoppedAreServed) {
    constexpr int count = 700;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    constexpr server::Timeouts brief{
        .header = 500ms, .body = 500ms, .idle = 500ms, .take = 500ms, .drain = 500ms};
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

inline void tinyHandler(http::Response& response, const http::Request&) {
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

inline FlatOut pipelineFlatOut(unsigned short port, std::chrono::milliseconds duration) {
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
    for (auto start = Clock::now(); Clock::now() - start < duration + 20s;) {
        ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.reset = n < 0;
            break;
        }
        result.received += static_cast<std::size_t>(n);
    }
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
        .header = 1000ms, .body = 1000ms, .idle = 2000ms, .take = 1000ms, .drain = 500ms};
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

} // namespace
