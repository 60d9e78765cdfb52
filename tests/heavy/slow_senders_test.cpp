// Many slow senders at once beside ordinary clients, over seconds of real time.

#include "attack.hpp"

using namespace attack;

namespace {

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
