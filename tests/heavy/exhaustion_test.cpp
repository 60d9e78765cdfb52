// Thousands of connections, the process's memory after them, and running out of
// descriptors.

#include "attack.hpp"

using namespace attack;

namespace {

TEST(ManyConnections, TenThousandIdleAreAllServedAndLeaveNothingBehind) {
    constexpr int count = 10'000;
    if (!allowDescriptors(count + 100)) GTEST_SKIP() << "needs " << count + 100 << " descriptors";
    // The usual deadlines, but a sweep every tenth of a second (a tenth of the write
    // timeout): the memory freed is handed back after the next one.
    ChildServer server({.take = 1000ms});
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

inline double cpuSeconds() {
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
    // One at a time, so that the server accepts each before the next. The first is in
    // the middle of its request: unlike an idle one, it never gives way.
    for (int i = 0; i < 100 && connect(); ++i) {
        if (i == 0) clients.back()->send(get.substr(0, get.size() - 2));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(clients.size(), 10u);
    // Should the server take the freed descriptor first, it is for a connection still
    // waiting after the pause, one the server has already failed to accept.
    std::this_thread::sleep_for(200ms);
    ::close(reserve);
    connect();
    std::this_thread::sleep_for(50ms);
    clients.front()->send("\r\n");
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

} // namespace
