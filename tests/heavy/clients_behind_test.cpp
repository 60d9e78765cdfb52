// Clients behind on their responses against real kernels' windows over seconds of real
// time, and thousands of them against the process's memory and its ceiling.

#include "attack.hpp"

using namespace attack;

namespace {

// "n=<number>;" and padding, about 4 KB: the number is the request's own, so that the
// order in which responses arrive can be checked.
inline void numberedHandler(http::Response& response, const http::Request& request) {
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
inline SteadyRead readSteadily(unsigned short port, int requests, std::size_t bytesPerSecond,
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
// responses take to drain: the take deadline counts from the last time it took more,
// and every reader above the minimum take rate (the default, 1 KiB/s) passes every take
// window. Each reads for about three times the take timeout and the take window.
// (On loopback a receiver opens its window only by half its buffer at a time, so even a
// steady reader leaves the server's queue unchanged for a while: the timeout here is
// long enough for the slowest rate.)
TEST(ClientBehind, ThatKeepsTakingGetsEveryResponseInOrder) {
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    timeouts.take = 2s;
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
// take timeout, since its kernel took enough to read for longer (it could be reading it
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
    std::this_thread::sleep_for(timeouts.take + 500ms);
    EXPECT_FALSE(resetByServer(client.fd())) << "reset at the take timeout";
    while (!resetByServer(client.fd()) && Clock::now() - start < 10s)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(resetByServer(client.fd())) << "never reset";
}

// A client that takes a little now and then, often enough never to stall for a whole
// take timeout but below the minimum rate over a take window, is reset all the same.
TEST(ClientBehind, BelowTheMinimumRateIsReset) {
    static const http::Route numbered[] = {{"/", numberedHandler}};
    server::Timeouts timeouts = shortTimeouts;
    timeouts.take = 2s; // as above: a 20 kB/s reader never stalls for that long
    timeouts.takeWindow = 3s;
    timeouts.minTakeRate = 64 * 1024; // for the test: a 20 kB/s reader is below it
    RunningServer running{numbered, 2, timeouts};
    auto start = Clock::now();
    SteadyRead result = readSteadily(running.port, 60, 20'000, 15s); // 12 s at that rate
    EXPECT_TRUE(result.reset);
    EXPECT_LT(result.inOrder, 60);
    EXPECT_LT(Clock::now() - start, 10s);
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
        timeouts.take = 4s; // all of them connected and behind before the first is reset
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

        // Reset at the take timeout; the memory they held is handed back after a sweep.
        std::this_thread::sleep_for(timeouts.take + 1500ms);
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

// Past the ceiling, clients that do not read are reset, as many as it takes and no more,
// while ordinary clients beside them are served. It counts what the kernel holds for
// each client that is behind, also for one whose responses all fit into the kernel's
// buffers, which the service keeps nothing for.
TEST(ClientsTakingNothing, PastTheCeilingAsManyAsItTakesAreReset) {
    constexpr int count = 600;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    server::Timeouts timeouts = shortTimeouts;
    timeouts.take = 30s; // only the ceiling resets anyone here
    struct Case {
        const char* name;
        int requests;
        std::chrono::milliseconds settle; // until every one of them is seen to be behind
    };
    const Case cases[] = {
        {"output kept", 100, 1s},
        // Three pages fit into the kernel's buffers; an idle wait looks at its send queue
        // a tenth of the take timeout after it began.
        {"only in the kernel", 3, timeouts.take / server::looksPerTake + 1s},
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
inline std::string longRedirects(int count) {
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
    timeouts.take = 10s;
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

} // namespace
