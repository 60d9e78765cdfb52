// The workers of one listening socket, run as the server runs them, with the counts of
// their open connections in view.

#include "running_server.hpp"
#include "server/connection.hpp"
#include "server/held_count.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "server/socket_buffers.hpp"
#include "server/worker.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using testing_client::Client;
using testing_client::get;
using testing_client::resetByServer;
using namespace std::chrono_literals;
using server::Clock;

namespace {

const http::Route routes[] = {{"/", pageHandler}};

// `count` workers on a loopback port, serving for the scope.
struct Workers {
    explicit Workers(unsigned count, server::Timeouts timeouts = {},
                     std::size_t heldCeiling = server::defaultHeldCeiling)
        : listener("127.0.0.1:0"), ceiling(heldCeiling) {
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<server::Worker>(routes, timeouts, ceiling));
            ceiling.workers.push_back(workers.back().get());
        }
        for (auto& worker : workers)
            worker->start(listener, workers, ended);
    }
    ~Workers() {
        for (auto& worker : workers)
            worker->stop();
        for (auto& worker : workers)
            worker->join();
    }
    std::size_t open() const {
        std::size_t total = 0;
        for (const auto& worker : workers)
            total += worker->openConnections();
        return total;
    }
    // The open connections once they have settled at `expected` (bounded): what the
    // workers count when that never comes.
    std::size_t openOnce(std::size_t expected) const {
        for (int i = 0; i < 500 && open() != expected; ++i)
            std::this_thread::sleep_for(10ms);
        return open();
    }
    unsigned short port() const { return listener.port(); }

    server::Listener listener;
    server::Ceiling ceiling;
    std::vector<std::unique_ptr<server::Worker>> workers;
    std::atomic<bool> ended{false};
};

// Each connection counts on the worker that holds it from its accept to its close,
// whoever ends it.
TEST(Workers, CountTheirConnections) {
    constexpr std::size_t staying = 64;
    Workers w(2, {.header = 300ms});
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < staying; ++i) {
        clients.push_back(std::make_unique<Client>(w.port()));
        clients.back()->send(get);
        ASSERT_TRUE(clients.back()->read()) << i;
    }
    EXPECT_EQ(w.open(), staying);
    // Closed by their clients.
    clients.clear();
    EXPECT_EQ(w.openOnce(0), 0u);
    // Closed by the workers, at the header deadline; and one that asked to close before
    // it was accepted, done without ever waiting.
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<Client>(w.port()));
    Client last(w.port());
    last.send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(last.read());
    EXPECT_TRUE(last.closedByPeer());
    for (auto& client : clients)
        EXPECT_TRUE(client->closedByPeer());
    EXPECT_EQ(w.openOnce(0), 0u);
}

// Connections that stay are spread over the workers however they arrive: one after
// another as a few scripts or a proxy's pool open them, each served before the next
// comes (where the worker that waits first would take every one), with a pause between
// them (the workers all idle at each connect), and all at once.
TEST(Workers, SpreadConnectionsThatStayHoweverTheyArrive) {
    struct Case {
        const char* name;
        std::chrono::milliseconds apart; // between one served and the next opened
        bool atOnce;                     // all opened before any request
    };
    const Case cases[] = {
        {"one after another", 0ms, false},
        {"5 ms apart", 5ms, false},
        {"all at once", 0ms, true},
    };
    constexpr unsigned workerCount = 4;
    constexpr std::size_t staying = 32;
    for (const Case& c : cases) {
        Workers w(workerCount);
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 0; i < staying; ++i) {
            clients.push_back(std::make_unique<Client>(w.port()));
            if (c.atOnce) continue;
            clients.back()->send(get);
            ASSERT_TRUE(clients.back()->read()) << c.name << ": " << i;
            std::this_thread::sleep_for(c.apart);
        }
        if (c.atOnce)
            for (auto& client : clients) {
                client->send(get);
                ASSERT_TRUE(client->read()) << c.name;
            }
        ASSERT_EQ(w.open(), staying) << c.name;
        // Its share, give or take a worker still busy with the last one as the next
        // came; where one worker took them all, the others would hold none.
        for (std::size_t i = 0; i < w.workers.size(); ++i)
            EXPECT_GE(w.workers[i]->openConnections(), staying / workerCount / 2)
                << c.name << ": worker " << i;
    }
}

// The workers' threads in this process, by their ids.
std::vector<std::string> workerThreads() {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::ifstream(entry.path() / "comm") >> name;
        if (name == "worker") ids.push_back(entry.path().filename().string());
    }
    return ids;
}

// How often the threads gave up their CPU to wait, so far: each is a wake-up after it.
std::uint64_t wakeUps(const std::vector<std::string>& threads) {
    std::uint64_t total = 0;
    for (const auto& id : threads) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

// A new connection wakes one waiting worker, not every one: idle workers that all woke
// to find it taken would cost each connection a context switch per worker. Each of
// these clients asks to close, so a worker wakes once for its connection, or twice
// where its request comes after the accept; were every idle worker woken, each
// connection would cost at least one wake-up per worker.
TEST(Workers, OneWakeUpPerNewConnection) {
    constexpr unsigned workerCount = 4;
    constexpr int connections = 300;
    Workers w(workerCount);
    std::this_thread::sleep_for(20ms); // all named, and waiting
    std::vector<std::string> workers = workerThreads();
    ASSERT_EQ(workers.size(), workerCount);
    std::uint64_t start = wakeUps(workers);
    for (int i = 0; i < connections; ++i) {
        Client client(w.port());
        client.send("GET / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(client.read()) << i;
        ASSERT_TRUE(client.closedByPeer()) << i;
    }
    double perConnection = static_cast<double>(wakeUps(workers) - start) / connections;
    EXPECT_LT(perConnection, (workerCount + 2) / 2.0);
    RecordProperty("wake_ups_per_connection", std::to_string(perConnection));
    std::printf("wake-ups per new connection, %u workers: %.2f\n", workerCount, perConnection);
}

// A client socket made now, connected later: made before the descriptors run short,
// so that only the server's accepts run out.
struct LateClient {
    LateClient() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LateClient() { ::close(fd); }
    bool connectTo(unsigned short port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval patience{5, 0}; // against a minute of idle timeout
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void send(std::string_view bytes) {
        [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // A whole response header, or nothing within the patience.
    bool served() {
        char buffer[8192];
        while (input.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            input.append(buffer, static_cast<std::size_t>(got));
        }
        return input.starts_with("HTTP/1.1 200 ");
    }
    // Closed by the server by now (its response read before).
    bool closed() {
        char buffer[8192];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        return got == 0;
    }
    int fd;
    std::string input;
};

// The descriptors this process has open.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Out of descriptors, idle keep-alive connections give way to the clients that wait,
// the one idle longest first, as at its idle timeout: 100 clients that each keep their
// connection after a request, with descriptors for 64 connections, are all served at
// once, where the last ones would wait for the first ones' idle timeout (a minute). A
// connection in the middle of a request never gives way. On one worker, the ones
// closed are the oldest; on several, a worker with no idle connection of its own has
// another worker's give way.
TEST(Workers, IdleConnectionsGiveWayAtTheDescriptorLimit) {
    constexpr std::size_t clientCount = 100, descriptors = 64;
    for (unsigned workerCount : {1u, 4u}) {
        Workers w(workerCount);
        std::vector<std::unique_ptr<LateClient>> clients;
        for (std::size_t i = 0; i < clientCount; ++i)
            clients.push_back(std::make_unique<LateClient>());
        LateClient midRequest;
        rlimit usual{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
        rlimit low = usual;
        low.rlim_cur = openDescriptors() + descriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        ASSERT_TRUE(midRequest.connectTo(w.port()));
        midRequest.send("GET / HTTP/1.1\r\nHost: localhost\r\n");
        std::size_t served = 0;
        for (std::size_t i = 0; i < clientCount && served == i; ++i) {
            ASSERT_TRUE(clients[i]->connectTo(w.port())) << i;
            clients[i]->send(get);
            served += clients[i]->served();
        }
        midRequest.send("\r\n");
        bool midRequestServed = midRequest.served();
        ::setrlimit(RLIMIT_NOFILE, &usual);
        EXPECT_EQ(served, clientCount) << workerCount << " workers";
        EXPECT_TRUE(midRequestServed) << workerCount << " workers";
        std::size_t closed = 0;
        for (auto& client : clients)
            closed += client->closed();
        // About one for each client beyond what the descriptors hold.
        EXPECT_GT(closed, clientCount - descriptors - 4) << workerCount << " workers";
        if (workerCount == 1) {
            for (std::size_t i = 0; i < clientCount; ++i)
                EXPECT_EQ(clients[i]->closed(), i < closed) << "client " << i;
        }
    }
}

// The sweep comes often enough for every set of timeouts: each deadline kept to within
// a quarter of the shortest wait and at most a second late, and a client behind on its
// responses looked at looksPerTake times in its take timeout; never more often than
// every 50 ms, which only timeouts shorter than any client needs would ask for.
TEST(Workers, SweepOftenEnoughForEveryDeadlineAndLook) {
    struct Case {
        const char* name;
        server::Timeouts timeouts;
    };
    const Case cases[] = {
        {"the service's own", {}},
        {"the tests' short ones",
         {.header = 1000ms, .body = 1500ms, .idle = 2000ms, .take = 1000ms, .drain = 500ms}},
        {"a short take timeout", {.take = 2000ms}},
        {"a short drain", {.drain = 1000ms}},
        {"a short header timeout", {.header = 400ms}},
        {"all brief",
         {.header = 100ms,
          .body = 100ms,
          .idle = 100ms,
          .take = 100ms,
          .drain = 100ms,
          .takeWindow = 100ms}},
    };
    for (const Case& c : cases) {
        const server::Timeouts& t = c.timeouts;
        Clock::duration interval = server::sweepInterval(t);
        EXPECT_GE(interval, 50ms) << c.name;
        EXPECT_LE(interval, 1s) << c.name;
        for (Clock::duration wait : {t.header, t.body, t.idle, t.drain, t.takeWindow})
            EXPECT_LE(interval, std::max<Clock::duration>(wait / 4, 50ms)) << c.name;
        EXPECT_LE(interval, std::max<Clock::duration>(t.take / server::looksPerTake, 50ms))
            << c.name;
    }
}

// A client that pipelines far more page requests than its kernel and the server's take,
// and reads nothing: its connection is behind, once what it keeps is counted (which
// this waits for, unless told not to).
std::unique_ptr<Client> behind(unsigned short port, int receiveBuffer, bool wait = true) {
    static const std::string batch = [] {
        std::string requests;
        for (int i = 0; i < 2000; ++i)
            requests += get;
        return requests;
    }();
    auto client = std::make_unique<Client>(port, false, receiveBuffer);
    std::size_t before = server::heldInProcess();
    ::fcntl(client->fd(), F_SETFL, O_NONBLOCK);
    [[maybe_unused]] auto n = ::send(client->fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 500 && wait && server::heldInProcess() < before + server::behindKernelBytes;
         ++i)
        std::this_thread::sleep_for(1ms);
    return client;
}

// Past the ceiling, the connections that cost most for what their clients took are reset
// first, level by level: the level falls to the next one still occupied once none are
// left at the current one, but at most once a sweep (only the first fall from the top
// comes at once). Connections at a high level that are still being served when their
// level's turn ends are seen in that time and go before cheaper ones. Here clients with
// 64 KiB receive buffers (cheap: their kernels took much) keep more than nine tenths of
// the ceiling; then a few with 4 KiB ones (costly: they took little) bring the process
// past it.
TEST(Workers, ShedTheCostliestFirstAndLowerTheLevelAtMostOnceASweep) {
    constexpr std::size_t ceiling = 2 * 1024 * 1024;
    // A sweep every quarter of a second (the drain's quarter), and no client reset but by
    // the ceiling.
    const server::Timeouts timeouts{.take = 30s, .drain = 1s};
    const std::int64_t sweep =
        std::chrono::duration_cast<std::chrono::milliseconds>(server::sweepInterval(timeouts))
            .count();
    Workers w(1, timeouts, ceiling);
    const int notShedding = server::Ceiling::notShedding;
    std::vector<std::unique_ptr<Client>> cheap, costly;
    while (server::heldInProcess() < ceiling / 100 * 92 && cheap.size() < 100)
        cheap.push_back(behind(w.port(), 64 * 1024));
    ASSERT_EQ(w.ceiling.level.load(), notShedding);
    // Every moment the level fell, as the worker noted it: each stays until the next.
    std::atomic<bool> done{false}, started{false};
    std::vector<std::int64_t> lowered;
    std::thread watcher([&] {
        while (!done) {
            if (w.ceiling.level.load() != notShedding) started = true;
            std::int64_t at = w.ceiling.loweredAt.load();
            if (at != 0 && (lowered.empty() || lowered.back() != at)) lowered.push_back(at);
        }
    });
    while (!started && costly.size() < 20)
        costly.push_back(behind(w.port(), 4096));
    for (int i = 0; i < 1000 && w.ceiling.level.load() != notShedding; ++i)
        std::this_thread::sleep_for(10ms);
    done = true;
    watcher.join();
    ASSERT_EQ(w.ceiling.level.load(), notShedding) << "still shedding";
    // From the top to the costly ones, and on to the cheap ones.
    ASSERT_GE(lowered.size(), 2u);
    for (std::size_t i = 1; i < lowered.size(); ++i)
        EXPECT_GE(lowered[i] - lowered[i - 1], sweep) << "fall " << i;
    std::size_t costlyReset = 0, cheapReset = 0;
    for (auto& c : costly)
        costlyReset += resetByServer(c->fd());
    for (auto& c : cheap)
        cheapReset += resetByServer(c->fd());
    EXPECT_EQ(costlyReset, costly.size());
    EXPECT_GT(cheapReset, 0u);
    EXPECT_LT(cheapReset, cheap.size() / 2);
}

// Newcomers that cost more than the level reached are reset before the cheaper clients
// at it, in the same pass. The level falls from the top to the first costly clients'
// (4 KiB receive buffers) at once, and waits there a sweep before it falls to the
// cheap clients' (64 KiB ones), which hold the process above nine tenths of the
// ceiling on their own. Costly newcomers come after the worker's last look at that
// level (its sweep, timed here to come just after the level fell) and before the
// level falls on. Every one of them is reset, and of the cheap ones only as many as
// that takes.
TEST(Workers, ShedCostlyNewcomersBeforeCheaperClientsAtTheLevel) {
    constexpr std::size_t ceiling = 2 * 1024 * 1024;
    // A sweep a second: a wide window between the worker's looks.
    const server::Timeouts timeouts{.take = 30s, .drain = 4s};
    const auto sweep = server::sweepInterval(timeouts);
    Workers w(1, timeouts, ceiling);
    const Clock::time_point started = Clock::now(); // the worker's sweeps: a second apart from here
    const int notShedding = server::Ceiling::notShedding;
    std::vector<std::unique_ptr<Client>> cheap, first, newcomers;
    while (server::heldInProcess() < ceiling / 100 * 93 && cheap.size() < 100)
        cheap.push_back(behind(w.port(), 64 * 1024));
    ASSERT_EQ(w.ceiling.level.load(), notShedding);
    auto costly = [&] {
        auto client = behind(w.port(), 4096, false);
        std::this_thread::sleep_for(10ms);
        return client;
    };
    // Past the ceiling a little before a sweep.
    auto sweeps = (Clock::now() - started) / sweep + 1;
    if (started + sweeps * sweep - Clock::now() < 300ms) ++sweeps;
    std::this_thread::sleep_until(started + sweeps * sweep - 250ms);
    while (w.ceiling.level.load() == notShedding && first.size() < 20)
        first.push_back(costly());
    for (int i = 0; i < 500 && w.ceiling.loweredAt.load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    const int costlyLevel = w.ceiling.level.load();
    ASSERT_NE(costlyLevel, notShedding);
    const Clock::time_point lowered{std::chrono::milliseconds(w.ceiling.loweredAt.load())};
    std::this_thread::sleep_until(lowered + sweep / 2);
    for (int i = 0; i < 3; ++i)
        newcomers.push_back(costly());
    // Past the sweep's time at the level, an ordinary client's request lets the worker
    // lower it.
    std::this_thread::sleep_until(lowered + sweep + 50ms);
    Client ordinary(w.port());
    ordinary.send(get);
    for (int i = 0; i < 1000 && w.ceiling.level.load() != notShedding; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(w.ceiling.level.load(), notShedding) << "still shedding";
    auto resetOf = [](const std::vector<std::unique_ptr<Client>>& clients) {
        std::size_t n = 0;
        for (const auto& c : clients)
            n += resetByServer(c->fd());
        return n;
    };
    EXPECT_EQ(resetOf(first), first.size());
    EXPECT_EQ(resetOf(newcomers), newcomers.size());
    std::size_t cheapReset = resetOf(cheap);
    EXPECT_GT(cheapReset, 0u);
    EXPECT_LT(cheapReset, cheap.size() / 2);
}

// The CPU time of the whole process: here, its workers' (the test's own thread sleeps).
Clock::duration processCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A worker woken to shed (every worker is, when the process passes the ceiling) goes
// back to waiting once it has: with nothing to do it costs next to no CPU, instead of
// finding the wake-up still there at every wait from then on. A load on the machine only
// makes a spinning worker's share smaller, never an idle one's larger.
TEST(Workers, WokenToShedTheyWaitAgain) {
    constexpr std::size_t ceiling = 512 * 1024;
    Workers w(1, {.take = 30s, .drain = 1s}, ceiling);
    // Clients that read nothing until the ceiling resets one of them (nothing else would).
    std::vector<std::unique_ptr<Client>> clients;
    bool shed = false;
    while (!shed && clients.size() < 40) {
        clients.push_back(behind(w.port(), 4096));
        for (auto& c : clients)
            shed = shed || resetByServer(c->fd());
    }
    ASSERT_TRUE(shed) << "never past the ceiling";
    // All gone: the worker is done shedding once it has handled their closes.
    clients.clear();
    for (int i = 0; i < 500 && w.ceiling.level.load() != server::Ceiling::notShedding; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(w.ceiling.level.load(), server::Ceiling::notShedding) << "still shedding";
    constexpr auto idle = 100ms;
    Clock::duration before = processCpu();
    std::this_thread::sleep_for(idle);
    EXPECT_LT(processCpu() - before, idle / 4);
}

} // namespace
