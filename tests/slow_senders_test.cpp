// Clients that send slowly, or go on sending after a refusal: the deadlines and bounds
// of a running server hold against them.

#include "attack.hpp"

using namespace attack;

namespace {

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

} // namespace
