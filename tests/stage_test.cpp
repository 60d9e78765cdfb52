// The stages of one connection and their deadlines, driven as its worker drives them:
// an event whenever the client has sent something, and the sweep's look at a moment
// the test chooses. The clock is the test's: a deadline is checked a millisecond before
// and at the moment it falls, without waiting for it. The socket is a real loopback TCP
// connection, so that what the client takes is what its TCP acknowledges.

#include "running_server.hpp"
#include "server/connection.hpp"
#include "server/held_count.hpp"
#include "server/listener.hpp"
#include "server/socket_buffers.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <iostream>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using testing_client::Client;
using testing_client::get;
using namespace std::chrono_literals;
using server::Clock;
using server::Next;

namespace {

// "n=<number>;" and padding: the number is the request's own, so that the order in
// which responses arrive can be checked.
void numberedBody(http::Response& response, std::string_view number, std::size_t size) {
    std::string body = "n=" + std::string(number) + ";";
    body.resize(size, 'p');
    response.contentType = "text/plain; charset=utf-8";
    response.setBody(std::move(body));
}

constexpr std::size_t numberedSize = 4000;
// About the largest response the service sends (a redirect to an 8 KiB target), more
// than the kernel takes unsent at once.
constexpr std::size_t largeSize = 24000;

void numberedHandler(http::Response& response, const http::Request& request) {
    numberedBody(response, request.target.substr(3), numberedSize);
}

void largeHandler(http::Response& response, const http::Request& request) {
    numberedBody(response, request.target.substr(7), largeSize);
}

const http::Route routes[] = {
    {"/", pageHandler}, {"/n/", numberedHandler}, {"/large/", largeHandler}};

// The service's own: each stage is checked against the durations its README promises,
// written out where they are checked.
constexpr server::Timeouts stageTimeouts{};
constexpr Clock::duration look = stageTimeouts.take / server::looksPerTake;

// One listening socket on a loopback port for all cases.
int listeningSocket() {
    static int fd = [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s, 16) != 0)
            std::abort();
        return s;
    }();
    return fd;
}

unsigned short listeningPort() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listeningSocket(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A client and the connection that serves it, on a clock the test moves: each step
// happens at `now`, and the test moves it on.
struct Staged {
    explicit Staged(int receiveBuffer = 0, server::Timeouts t = stageTimeouts)
        : timeouts(t), client(listeningPort(), false, receiveBuffer) {
        int fd = ::accept4(listeningSocket(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) std::abort();
        // As the worker sets it: a bounded send buffer.
        int sendBuffer = 128 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        socket = fd;
        connection = std::make_unique<server::Connection>(fd, routes, now, timeouts);
    }

    // The client's bytes, and the event they bring once they have arrived.
    Next send(std::string_view bytes) {
        client.send(bytes);
        pollfd p{socket, POLLIN, 0};
        ::poll(&p, 1, 1000);
        return event();
    }
    // Sends all of it and serves it as the worker would (events, and turns while the
    // connection has work left), until it waits.
    Next serve(std::string_view bytes) {
        client.send(bytes);
        Next next = Next::wait;
        for (int i = 0; i < 1000; ++i) {
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 && next == Next::wait) break;
            next = event();
            while (next == Next::nextTurn)
                next = connection->takeTurn(now, timeouts);
            if (next != Next::wait) break;
        }
        return next;
    }
    // Serves `count` requests for the page, the first three alone: their responses fill
    // the kernel of a client with a small receive buffer, and every acknowledgement is in
    // before the rest are served. From then on its TCP acknowledges nothing more until
    // the client reads: each look finds nothing taken, however late an acknowledgement
    // would have come.
    Next serveTakingNothing(int count) {
        Next next = serve(get + get + get);
        if (next != Next::wait) return next;
        settle(5);
        std::string batch;
        for (int i = 3; i < count; ++i)
            batch += get;
        return serve(batch);
    }
    // Waits until what the client's TCP acknowledges has stopped moving: unchanged over
    // `polls` polls of 20 ms in a row (a delayed acknowledgement can come 40 ms late).
    void settle(int polls = 1) {
        for (int i = 0, still = 0; i < 200 && still < polls; ++i) {
            int was = queued();
            pollfd p{client.fd(), 0, 0};
            ::poll(&p, 1, 20);
            still = queued() == was ? still + 1 : 0;
        }
    }
    Next event() { return connection->onEvent(EPOLLIN | EPOLLOUT, now, timeouts); }
    // The sweep's look, this long after now (the clock stays).
    Next checkIn(Clock::duration d) { return connection->check(now + d, timeouts); }
    // The clock moves on, and the sweep looks.
    Next after(Clock::duration d) {
        now += d;
        return connection->check(now, timeouts);
    }

    // Looks a look apart until one finds the connection no longer waiting: how many it
    // took (at most twice a patience of looksPerTake), and what that one found.
    std::pair<int, Next> looksUntilVerdict() {
        int looks = 0;
        Next next = Next::wait;
        while (next == Next::wait && looks < 2 * server::looksPerTake) {
            next = after(look);
            ++looks;
        }
        return {looks, next};
    }

    // What the server's kernel still holds for the client: it shrinks as the client's
    // TCP acknowledges.
    int queued() const {
        int bytes = 0;
        ::ioctl(socket, SIOCOUTQ, &bytes);
        return bytes;
    }
    // Reads what has come, once: the bytes read.
    std::size_t read(std::size_t atMost = 65536) {
        char chunk[65536];
        ssize_t n = ::recv(client.fd(), chunk, std::min(sizeof chunk, atMost), MSG_DONTWAIT);
        if (n <= 0) return 0;
        received.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    // Reads until the server's kernel holds nothing more for the client (bounded).
    void readUntilTaken() {
        for (int i = 0; i < 200 && queued() > 0; ++i) {
            read();
            pollfd p{client.fd(), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }

    // The client reads about this much of what has come, as the server's kernel sends
    // more, and the connection gets the event that says its socket has room again, if
    // it has.
    void takeSome(std::size_t bytes) {
        std::size_t got = 0;
        for (int i = 0; i < 20 && got < bytes; ++i) {
            got += read(bytes - got);
            pollfd p{client.fd(), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        // As epoll would report it: only once the kernel calls the socket writable again.
        pollfd p{socket, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) return;
        Next next = event();
        while (next == Next::nextTurn)
            next = connection->takeTurn(now, timeouts);
    }
    // Responses "n=0;" and on, in order, whole, each right after the last: how many have
    // arrived.
    int inOrder(std::size_t bodySize = numberedSize) const {
        int count = 0;
        std::size_t at = 0;
        for (std::size_t end; (end = received.find("\r\n\r\n", at)) != std::string::npos &&
                              received.size() >= end + 4 + bodySize;
             at = end + 4 + bodySize) {
            std::string expected = "n=" + std::to_string(count) + ";";
            if (received.compare(at, 9, "HTTP/1.1 ") != 0 ||
                received.compare(end + 4, expected.size(), expected) != 0)
                break;
            ++count;
        }
        return count;
    }

    server::Timeouts timeouts;
    Client client;
    int socket = -1;
    std::unique_ptr<server::Connection> connection;
    // Any moment will do: the connection knows no other clock.
    Clock::time_point now = Clock::time_point() + 1000h;
    std::string received;
};

std::string numberedRequests(int count, std::string_view path = "/n/") {
    std::string batch;
    for (int i = 0; i < count; ++i)
        batch += "GET " + std::string(path) + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    return batch;
}

// Each waiting stage lasts exactly its timeout: still waiting a millisecond before its
// deadline, closed at it. Trickling bytes into the header does not move its deadline,
// which starts at the connection.
TEST(Stage, EachWaitLastsExactlyItsTimeout) {
    struct Case {
        const char* name;
        std::string sent;
        Clock::duration timeout;
        bool fromConnect; // the deadline counts from the connection, not the last bytes
    };
    const Case cases[] = {
        {"silent connection", "", 10s, true},
        {"incomplete header", "GET / HTTP/1.1\r\nHost: a\r\n", 10s, true},
        {"incomplete body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc", 30s,
         false},
        {"refused, draining", "BAD\r\n\r\nmore", 5s, false},
    };
    for (const Case& c : cases) {
        Staged staged;
        Clock::time_point connected = staged.now;
        // A byte at a time, a second apart, one event each, as a trickling client sends.
        std::string_view sent = c.sent;
        if (c.fromConnect) {
            // Up to a second before the deadline.
            for (std::size_t i = 0; i < std::min<std::size_t>(sent.size(), 9); ++i) {
                staged.now += 1s;
                ASSERT_EQ(staged.send(sent.substr(i, 1)), Next::wait) << c.name;
            }
        } else {
            staged.now += 1s;
            ASSERT_EQ(staged.send(sent), Next::wait) << c.name;
        }
        Clock::time_point from = c.fromConnect ? connected : staged.now;
        EXPECT_EQ(staged.connection->check(from + c.timeout - 1ms, stageTimeouts), Next::wait)
            << c.name;
        EXPECT_EQ(staged.connection->check(from + c.timeout, stageTimeouts), Next::closeOrderly)
            << c.name;
    }
}

// A client that leaves while its refused connection drains, with a close or a reset,
// is done with at once: its descriptor is not held to the drain deadline. The read that
// found nothing more before it left the EAGAIN in errno.
TEST(Stage, DrainingEndsAtOnceWhenTheClientLeaves) {
    for (bool reset : {false, true}) {
        const char* name = reset ? "reset" : "closed";
        Staged staged;
        ASSERT_EQ(staged.send("BAD\r\n\r\n"), Next::wait) << name; // refused: draining
        if (reset) {
            // Closed with the refusal unread: the kernel resets. In place of the client's
            // descriptor, one the client can close again.
            int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(::dup2(placeholder, staged.client.fd()), 0);
            ::close(placeholder);
        } else {
            ::shutdown(staged.client.fd(), SHUT_WR);
        }
        pollfd p{staged.socket, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << name;
        EXPECT_EQ(staged.event(), Next::closeOrderly) << name;
    }
}

// What the ceiling counts for a connection whose client is behind (behindKernelBytes)
// is about what its kernel really holds for it, on a socket the listening socket set
// up: the receive queue full of pipelined requests, and the send queue. Not much less,
// or more clients would be let fall behind than the ceiling allows for; nor much more.
TEST(Stage, AConnectionBehindCostsItsKernelWhatTheCeilingCountsForIt) {
    struct Case {
        const char* name;
        int receiveBuffer;
        std::size_t atMostPercent; // what the kernel may hold, in percent of what is counted
    };
    // The packet that crosses the unsent mark is up to half the client's largest window
    // (at most 64 KiB): with the kernel's default receive buffer, some 30 KB more.
    const Case cases[] = {{"a 4 KiB receive buffer", 4096, 100},
                          {"the default receive buffer", 0, 150}};
    for (const Case& c : cases) {
        server::Listener listener("127.0.0.1:0");
        Client client(listener.port(), false, c.receiveBuffer);
        int fd = -1;
        for (int i = 0; i < 500 && (fd = listener.accept()) < 0; ++i) {
            pollfd p{listener.socket(), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        ASSERT_GE(fd, 0) << c.name;
        Clock::time_point now = Clock::time_point() + 1000h;
        server::Connection connection(fd, routes, now, stageTimeouts);
        // Far more requests than both kernels' buffers hold, sent as they take them.
        std::string batch;
        for (int i = 0; i < 2000; ++i)
            batch += get;
        ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
        std::string_view unsent = batch;
        // Served as the worker serves it, until what the kernel holds has not changed over
        // three polls of 20 ms in a row (a delayed acknowledgement can come 40 ms late).
        std::size_t held = 0;
        for (int i = 0, still = 0; i < 200 && still < 3; ++i) {
            ssize_t n = ::send(client.fd(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
            if (n > 0) unsent.remove_prefix(static_cast<std::size_t>(n));
            Next next = connection.onEvent(EPOLLIN | EPOLLOUT, now, stageTimeouts);
            while (next == Next::nextTurn)
                next = connection.takeTurn(now, stageTimeouts);
            ASSERT_EQ(next, Next::wait) << c.name;
            pollfd p{client.fd(), 0, 0};
            ::poll(&p, 1, 20);
            std::uint32_t memory[SK_MEMINFO_VARS] = {};
            socklen_t length = sizeof memory;
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length), 0) << c.name;
            std::size_t was =
                std::exchange(held, memory[SK_MEMINFO_RMEM_ALLOC] + memory[SK_MEMINFO_WMEM_QUEUED]);
            still = held == was ? still + 1 : 0;
        }
        ASSERT_TRUE(connection.writing()) << c.name;
        EXPECT_LE(held, server::behindKernelBytes * c.atMostPercent / 100) << c.name;
        EXPECT_GE(held, server::behindKernelBytes / 2) << c.name;
        connection.close(server::Close::reset);
    }
}

// After a response, the idle wait: the kernel's send queue is looked at a tenth of the
// take timeout in; empty, the connection closes at the idle deadline, counted from the
// response.
TEST(Stage, IdleLastsItsTimeoutOnceTheClientHasTakenEverything) {
    Staged staged;
    ASSERT_EQ(staged.send(get), Next::wait);
    ASSERT_TRUE(staged.client.read());
    staged.readUntilTaken();
    EXPECT_EQ(staged.checkIn(look), Next::wait); // the look at the queue
    EXPECT_EQ(staged.checkIn(60s - 1ms), Next::wait);
    EXPECT_EQ(staged.checkIn(60s), Next::closeOrderly);
}

// A client that takes nothing more of its responses is reset once looksPerTake looks
// in a row found nothing taken: with the rest kept in the server (more than the
// kernel's buffers hold), or with every response already in the kernel's send queue
// (idle, but behind).
TEST(Stage, AClientThatTakesNothingIsResetAfterTheWriteTimeout) {
    for (int requests : {2000, 12}) {
        Staged staged(4096);
        ASSERT_EQ(staged.serveTakingNothing(requests), Next::wait) << requests;
        EXPECT_EQ(staged.connection->writing(), requests > 12) << requests;
        // Each look a tenth of the take timeout after the last; the first look of an idle
        // wait finds the queue full and counts as one that found nothing taken.
        auto [looks, next] = staged.looksUntilVerdict();
        EXPECT_EQ(next, Next::closeReset) << requests << " requests";
        EXPECT_EQ(looks, server::looksPerTake) << requests << " requests";
        EXPECT_EQ(looks * look, 10s) << requests << " requests"; // the take timeout
        // As the worker closes it: the client finds the connection reset, and what the
        // kernel held for it is gone, not left to be read later.
        staged.connection->close(server::Close::reset);
        EXPECT_EQ(staged.client.endAfterAll(1s), Client::Ending::reset) << requests;
    }
}

// A client whose kernel took much of its responses before it stopped taking more may
// still be reading all of that: it is reset only once what it took would have lasted it
// at the minimum rate, not at the take timeout, and never later than longestTake.
TEST(Stage, AClientThatTookMuchIsGivenTheTimeItTakesToReadIt) {
    struct Case {
        const char* name;
        std::uint32_t minTakeRate;
        bool capped; // what it took lasts longer than longestTake at that rate
    };
    const Case cases[] = {
        {"at the minimum rate", 1024, false},
        {"past longestTake", 16, true},
    };
    for (const Case& c : cases) {
        server::Timeouts t = stageTimeouts;
        t.minTakeRate = c.minTakeRate;
        Staged staged(0, t); // the kernel's default receive buffer: some 64 to 128 KB
        std::string batch;
        for (int i = 0; i < 100; ++i) // more than the kernels' buffers hold
            batch += get;
        ASSERT_EQ(staged.serve(batch), Next::wait) << c.name;
        // Every acknowledgement in: one that came after a take window's worth of looks
        // would be judged as the little the client took in that window.
        staged.settle(5);
        int taken = 0; // all of it still in the client's kernel: it read nothing
        ::ioctl(staged.client.fd(), FIONREAD, &taken);
        ASSERT_GT(taken, 32 * 1024) << c.name;
        auto lasts = c.capped ? Clock::duration(t.longestTake)
                              : Clock::duration(std::chrono::milliseconds(std::int64_t{taken} *
                                                                          1000 / c.minTakeRate));
        ASSERT_GT(lasts, 2 * t.take) << c.name;
        Clock::time_point start = staged.now;
        Next next = Next::wait;
        while (next == Next::wait && staged.now - start < 2 * t.longestTake)
            next = staged.after(look);
        Clock::duration took = staged.now - start;
        EXPECT_EQ(next, Next::closeReset) << c.name;
        EXPECT_GT(took, lasts - look) << c.name;
        EXPECT_LE(took, lasts + look) << c.name;
    }
}

// A client behind on its responses keeps its connection as long as it takes more at
// every look and enough over each take window, however long that lasts (here over three
// take windows), and gets every response in order; below the minimum rate it is reset
// at the end of the take window, not before, and not a window later either once its
// last response is in the kernel's queue and the connection waits idle.
TEST(Stage, AClientBehindIsJudgedByWhatItTakes) {
    struct Case {
        int receiveBuffer;
        std::size_t perLook; // what the client reads at each look
        std::uint32_t minTakeRate;
        bool reset;
    };
    // 8 and 32 kB a second, above the minimum; 2 kB a second (its TCP acknowledges half
    // its small buffer at a time), below a minimum of 4 kB a second.
    for (Case c : {Case{16 * 1024, 8 * 1024, 1024, false}, Case{64 * 1024, 32 * 1024, 1024, false},
                   Case{4096, 2 * 1024, 4096, true}}) {
        server::Timeouts t = stageTimeouts;
        t.minTakeRate = c.minTakeRate;
        Staged staged(c.receiveBuffer, t);
        // About a hundred looks' worth of 4 kB responses.
        const int requests = static_cast<int>(c.perLook * 100 / 4000);
        ASSERT_EQ(staged.serve(numberedRequests(requests)), Next::wait);
        ASSERT_TRUE(staged.connection->writing());
        Clock::time_point start = staged.now;
        Next next = Next::wait;
        while (next == Next::wait && staged.inOrder() < requests && staged.now - start < 10min) {
            next = staged.after(look);
            if (next == Next::wait) staged.takeSome(c.perLook);
        }
        Clock::duration took = staged.now - start;
        std::string name = "minimum rate " + std::to_string(c.minTakeRate);
        if (c.reset) {
            EXPECT_EQ(next, Next::closeReset) << name;
            EXPECT_GE(took, 30s) << name; // the take window
            EXPECT_LT(took, 30s + look) << name;
        } else {
            EXPECT_EQ(next, Next::wait) << name;
            EXPECT_EQ(staged.inOrder(), requests) << name;
            EXPECT_GT(took, 3 * t.takeWindow) << name;
            // And the connection goes on: one more request is served.
            staged.received.clear();
            staged.now += 1s;
            ASSERT_EQ(staged.serve("GET /n/0 HTTP/1.1\r\nHost: a\r\n\r\n"), Next::wait) << name;
            for (int i = 0; i < 100 && staged.inOrder() == 0; ++i)
                staged.takeSome(8 * 1024);
            EXPECT_EQ(staged.inOrder(), 1) << name;
        }
    }
}

} // namespace

namespace {

// As the listening socket sets it: what may wait unsent bounded, below a large
// response, so that such a response goes out in more than one send.
void boundUnsent(int socket) {
    ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &server::unsentBytes,
                 sizeof server::unsentBytes);
}

// A client whose window is small lets its kernel take a large kept response only in
// pieces: each send goes on from where the last one ended, and every response arrives
// whole, once, in order, with nothing after the last.
TEST(Stage, OutputKeptForASmallWindowGoesOutInPiecesEachByteOnce) {
    Staged staged(4096);
    boundUnsent(staged.socket);
    const int requests = 20;
    ASSERT_EQ(staged.serve(numberedRequests(requests, "/large/")), Next::wait);
    ASSERT_TRUE(staged.connection->writing());
    for (int i = 0; i < 1000 && staged.inOrder(largeSize) < requests; ++i)
        staged.takeSome(16 * 1024);
    EXPECT_EQ(staged.inOrder(largeSize), requests);
    staged.readUntilTaken();
    std::size_t one = staged.received.find("\r\n\r\n") + 4 + largeSize;
    EXPECT_EQ(staged.received.size(), one * requests);
}

// A client that fell behind and took nothing for a while, then caught up, has its whole
// patience again the next time it falls behind: the looks that found nothing taken
// before count no more.
TEST(Stage, AClientBehindAgainIsGivenItsWholePatienceAgain) {
    // What it takes in all (some 200 KB) lasts less than the take timeout at this rate:
    // its patience is the take timeout.
    server::Timeouts t = stageTimeouts;
    t.minTakeRate = 64 * 1024;
    Staged staged(4096, t);
    boundUnsent(staged.socket);
    auto fallBehind = [&] {
        ASSERT_EQ(staged.serveTakingNothing(33), Next::wait);
        ASSERT_TRUE(staged.connection->writing());
    };
    fallBehind();
    // Nothing taken for all but the last look of its patience; then all of it at once,
    // between two looks.
    for (int i = 1; i < server::looksPerTake; ++i)
        ASSERT_EQ(staged.after(look), Next::wait) << "look " << i;
    for (int i = 0; i < 1000 && (staged.connection->writing() || staged.queued() > 0); ++i)
        staged.takeSome(16 * 1024);
    ASSERT_FALSE(staged.connection->writing());
    staged.readUntilTaken();
    EXPECT_EQ(staged.after(look), Next::wait); // the idle wait finds the queue empty
    // Behind again, and taking nothing.
    fallBehind();
    auto [looks, next] = staged.looksUntilVerdict();
    EXPECT_EQ(next, Next::closeReset);
    EXPECT_EQ(looks, server::looksPerTake);
}

// A client behind on its responses that catches up while the connection waits idle,
// whether it fell behind while writing or in the idle wait itself, has an ordinary idle
// wait from the look that found the kernel's queue empty: closed at the idle timeout
// from then, not kept open. While behind, what it keeps and what its kernel holds for it
// count under the ceiling, and shedding ranks it by the same; once caught up, nothing.
TEST(Stage, AClientThatCatchesUpWhileIdleIsClosedAtTheIdleTimeoutAndCountsNoMore) {
    struct Case {
        const char* name;
        int requests;
        bool writing; // more than the kernel takes: the rest kept
    };
    const Case cases[] = {{"behind since it was writing", 30, true},
                          {"behind in the idle wait", 3, false}};
    for (const Case& c : cases) {
        std::size_t before = server::heldInProcess();
        Staged staged(4096);
        boundUnsent(staged.socket);
        std::string batch;
        for (int i = 0; i < c.requests; ++i)
            batch += get;
        ASSERT_EQ(staged.serve(batch), Next::wait) << c.name;
        ASSERT_EQ(staged.connection->writing(), c.writing) << c.name;
        if (c.writing) {
            EXPECT_EQ(staged.connection->held(), server::heldInProcess() - before) << c.name;
            EXPECT_GT(staged.connection->held(), server::behindKernelBytes) << c.name;
            // All of its kept output taken, the last responses still in the kernel's queue.
            for (int i = 0; i < 1000 && staged.connection->writing(); ++i)
                staged.takeSome(16 * 1024);
            ASSERT_FALSE(staged.connection->writing()) << c.name;
        } else {
            staged.settle();
        }
        ASSERT_GT(staged.queued(), 0) << c.name;
        // The idle wait's first look finds responses queued: still behind, or behind now.
        ASSERT_EQ(staged.after(look), Next::wait) << c.name;
        EXPECT_EQ(staged.connection->held(), server::behindKernelBytes) << c.name;
        EXPECT_EQ(server::heldInProcess() - before, server::behindKernelBytes) << c.name;
        staged.readUntilTaken();
        ASSERT_EQ(staged.queued(), 0) << c.name;
        ASSERT_EQ(staged.after(look), Next::wait) << c.name; // caught up
        EXPECT_EQ(staged.connection->held(), 0u) << c.name;
        EXPECT_EQ(server::heldInProcess(), before) << c.name;
        EXPECT_EQ(staged.checkIn(stageTimeouts.idle - 1ms), Next::wait) << c.name;
        EXPECT_EQ(staged.checkIn(stageTimeouts.idle), Next::closeOrderly) << c.name;
    }
}

} // namespace
