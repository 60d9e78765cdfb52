// Clients that reset mid-response or flood the server with bytes: they cost nobody else.

#include "attack.hpp"

using namespace attack;

namespace {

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

} // namespace
