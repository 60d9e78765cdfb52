// The workers of one listening socket, run as the server runs them, with the counts of
// their open connections in view.

#include "server/listener.hpp"
#include "server/server.hpp"
#include "server/worker.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testing_client::Client;
using testing_client::get;
using namespace std::chrono_literals;
using server::Clock;

namespace {

void pageHandler(http::Response& response, const http::Request&) {
    response.contentType = "text/plain; charset=utf-8";
    response.body = "page";
}

const http::Route routes[] = {{"/", pageHandler}};

// `count` workers on a loopback port, serving for the scope.
struct Workers {
    explicit Workers(unsigned count, server::Timeouts timeouts = {})
        : listener("127.0.0.1:0"), ceiling(server::defaultKeptCeiling) {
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
// whoever ends it; and connections that stay spread over the workers, however slowly
// they come, since a worker well above the average steps back from accepting.
TEST(Workers, CountTheirConnectionsAndSpreadThoseThatStay) {
    constexpr unsigned workerCount = 2;
    constexpr std::size_t staying = 4 * server::balanceSlack * workerCount;
    Workers w(workerCount, {.header = 300ms});
    std::vector<std::unique_ptr<Client>> clients;
    // One after another, each served before the next comes: a worker that waits takes
    // each, and it would be the same one every time.
    for (std::size_t i = 0; i < staying; ++i) {
        clients.push_back(std::make_unique<Client>(w.port()));
        clients.back()->send(get);
        ASSERT_TRUE(clients.back()->read()) << i;
    }
    EXPECT_EQ(w.open(), staying);
    // Each within the slack of the average, were it not for a worker busy finishing the
    // last one as the next comes: at least half the average, where without stepping back
    // one worker would hold them all.
    for (std::size_t i = 0; i < w.workers.size(); ++i)
        EXPECT_GE(w.workers[i]->openConnections(), staying / workerCount / 2) << "worker " << i;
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

// The sweep comes often enough for every set of timeouts: each deadline kept to within
// a quarter of the shortest wait and at most a second late, and a client behind on its
// responses looked at looksPerWrite times in its write timeout; never more often than
// every 50 ms, which only timeouts shorter than any client needs would ask for.
TEST(Workers, SweepOftenEnoughForEveryDeadlineAndLook) {
    struct Case {
        const char* name;
        server::Timeouts timeouts;
    };
    const Case cases[] = {
        {"the service's own", {}},
        {"the tests' short ones",
         {.header = 1000ms, .body = 1500ms, .idle = 2000ms, .write = 1000ms, .drain = 500ms}},
        {"a short write timeout", {.write = 2000ms}},
        {"a short drain", {.drain = 1000ms}},
        {"a short header timeout", {.header = 400ms}},
        {"all brief",
         {.header = 100ms,
          .body = 100ms,
          .idle = 100ms,
          .write = 100ms,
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
        EXPECT_LE(interval, std::max<Clock::duration>(t.write / server::looksPerWrite, 50ms))
            << c.name;
    }
}

} // namespace
