// Clients that stop reading their responses: dropped at the take timeout, with what the
// kernel held for them.

#include "attack.hpp"

using namespace attack;

namespace {

TEST_F(AttackTest, AClientThatStopsReadingIsDropped) {
    // 2,000 responses overflow the kernel's buffers and wait in the server; 12 fit in the
    // kernel's send buffer, so the server is done writing and only the kernel waits. Side
    // by side, since each waits out the take timeout.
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
            EXPECT_TRUE(client.hungUpWithoutReading(shortTimeouts.take + 30s))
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

} // namespace
