#include "running_server.hpp"
#include "sandbox.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <linux/filter.h>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>

using testing_client::Client;
using testing_client::get;

namespace {

std::atomic<int> served{0};

void countHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    response.setBody(std::string(request.method) + " " + std::to_string(++served));
}

const http::Route routes[] = {{"/", countHandler}};

class ServerTest : public testing::Test {
  protected:
    RunningServer running{routes};
    unsigned short port = running.port;
};

// The connections of a worker share its input buffer: the unfinished request each one
// keeps is its own, whatever the others sent in between.
TEST(OneWorker, KeepsTheUnfinishedRequestOfEachConnectionApart) {
    RunningServer running{routes, 1};
    Client first(running.port), second(running.port);
    first.send("DELETE / HT");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second.send("PATCH / HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.send("TP/1.1\r\nHost: a\r\n\r\n");
    second.send("st: b\r\n\r\n");
    auto one = first.read(), other = second.read();
    ASSERT_TRUE(one);
    ASSERT_TRUE(other);
    EXPECT_TRUE(one->body.starts_with("DELETE ")) << one->status << " " << one->body;
    EXPECT_TRUE(other->body.starts_with("PATCH ")) << other->status << " " << other->body;
}

// A body of as many bytes as the target's number says ("/n").
void sizedHandler(http::Response& response, const http::Request& request) {
    response.contentType = "text/plain; charset=utf-8";
    response.setBody(std::string(std::stoul(std::string(request.target.substr(1))), 'b'));
}

// A handler that answers more than a response has room for costs its connection, not
// the process: pipelined behind a large response that fits, its 500 goes out in its
// place and the connection closes in order, while the server serves everyone else.
TEST(ServerResponse, PastItsRoomIsA500AndAnOrderlyClose) {
    const http::Route sized[] = {{"/", sizedHandler}};
    RunningServer running{sized, 1};
    Client client(running.port);
    client.send("GET /30000 HTTP/1.1\r\nHost: a\r\n\r\nGET /40000 HTTP/1.1\r\nHost: a\r\n\r\n"
                "GET /10 HTTP/1.1\r\nHost: a\r\n\r\n");
    auto fits = client.read();
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, "200");
    EXPECT_EQ(fits->body.size(), 30000u);
    auto tooLarge = client.read();
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, "500");
    EXPECT_EQ(client.ending(), Client::Ending::fin);
    Client next(running.port);
    next.send("GET /10 HTTP/1.1\r\nHost: a\r\n\r\n");
    auto served = next.read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, "200");
}

TEST_F(ServerTest, KeepsAConnectionForManyRequests) {
    Client client(port);
    for (int i = 0; i < 5; ++i) {
        client.send(get);
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, "200");
        EXPECT_EQ(response->field("Connection"), "");
        EXPECT_FALSE(response->field("Date").empty());
    }
}

TEST_F(ServerTest, RespondsToPipelinedRequestsInOrder) {
    Client client(port);
    std::string batch;
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
        batch += std::string(method) + " /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
    client.send(batch);
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        auto response = client.read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, "200");
        EXPECT_TRUE(response->body.starts_with(method)) << response->body;
    }
}

TEST_F(ServerTest, HeadIsRespondedToWithoutBody) {
    Client client(port);
    client.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + get);
    auto head = client.readHeadResponse();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, "200");
    EXPECT_NE(head->field("Content-Length"), "0");
    auto next = client.read();
    ASSERT_TRUE(next);
    // A body after the HEAD response would stand in front of this one.
    EXPECT_TRUE(next->header.starts_with("HTTP/1.1 200 OK\r\n")) << next->header;
    EXPECT_TRUE(next->body.starts_with("GET ")) << next->body;
}

// The Date field follows the clock, not the moment a thread first served: a response
// once the clock's second has turned carries a later Date than the first.
TEST_F(ServerTest, DatesEveryResponseByTheClock) {
    auto dateOf = [](const testing_client::Response& response) -> std::time_t {
        std::tm date{};
        if (strptime(response.field("Date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date) == nullptr)
            return -1;
        return timegm(&date);
    };
    Client client(port);
    client.send(get);
    auto first = client.read();
    ASSERT_TRUE(first);
    std::time_t firstDate = dateOf(*first);
    ASSERT_NE(firstDate, -1) << first->field("Date");
    // The second after it, and a moment more: the two clocks are the same one.
    while (std::time(nullptr) <= firstDate)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send(get);
    auto response = client.read();
    ASSERT_TRUE(response);
    std::time_t date = dateOf(*response);
    EXPECT_GT(date, firstDate) << response->field("Date");
    EXPECT_LE(date, std::time(nullptr)) << response->field("Date");
}

TEST_F(ServerTest, DiscardsARequestBodySentInPieces) {
    Client client(port);
    std::string body(512 * 1024, 'x');
    client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 100000)
        client.send(std::string_view(body).substr(at, 100000));
    client.send(get);
    auto first = client.read();
    auto second = client.read();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->body.starts_with("POST "));
    EXPECT_TRUE(second->body.starts_with("GET "));
}

TEST_F(ServerTest, ClosesAfterHttp10UnlessAskedToKeepAlive) {
    Client plain(port);
    plain.send("GET / HTTP/1.0\r\n\r\n");
    auto response = plain.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->field("Connection"), "close");
    EXPECT_TRUE(plain.closedByPeer());

    Client kept(port);
    kept.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    response = kept.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->field("Connection"), "keep-alive");
    kept.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(kept.read());
}

TEST_F(ServerTest, AMalformedRequestCostsOnlyItsOwnConnection) {
    Client bystander(port);
    bystander.send(get);
    ASSERT_TRUE(bystander.read());

    Client bad(port);
    // More bytes follow the bad request; the response must still arrive, not a reset.
    bad.send("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + std::string(100000, 'z'));
    auto response = bad.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, "400");
    EXPECT_EQ(response->field("Connection"), "close");
    EXPECT_TRUE(bad.closedByPeer());

    bystander.send(get);
    auto after = bystander.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "200");
}

// A client that sends its request and its FIN together (send, then shutdown) gets its
// response and the connection ends at once, not at the idle deadline a minute later.
TEST_F(ServerTest, AFinThatComesWithTheRequestEndsTheConnectionOnceServed) {
    for (int i = 0; i < 20; ++i) {
        Client client(port);
        client.send(get + get);
        ::shutdown(client.fd(), SHUT_WR);
        auto first = client.read();
        auto second = client.read();
        ASSERT_TRUE(first && second) << "connection " << i;
        EXPECT_EQ(second->status, "200");
        EXPECT_TRUE(client.closedByPeer(std::chrono::seconds(2))) << "connection " << i;
    }
}

// After a refusal the server reads and drops what the client still sends, so that the
// client sees its response and a FIN, not a reset that can destroy the response unread.
TEST_F(ServerTest, ARefusalEndsWithAFinNotAReset) {
    struct Case {
        const char* name;
        std::string request;
        std::size_t following; // bytes the client sends after the request's header
        const char* status;
        bool taken;                         // all that follows is read, none of it refused
        std::chrono::milliseconds pause{0}; // between the header and what follows
    };
    const Case cases[] = {
        {"400 with 200 KB still coming", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 200'000,
         "400", true},
        {"413 on a 1.5 MiB upload", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1572864\r\n\r\n",
         1'572'864, "413", false},
        // As Python's http.client sends it: the body after the header, a moment later.
        {"400 to a POST without Host, its body 200 ms after the header",
         "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 100'000, "400", true,
         std::chrono::milliseconds(200)},
        // Refused once the whole request was read, more requests 200 ms later: the
        // refusal, not what is left unread, must keep the connection draining.
        {"400 to a target that is no path, more coming 200 ms later",
         "GET help HTTP/1.1\r\nHost: a\r\n\r\n", 100'000, "400", true,
         std::chrono::milliseconds(200)},
    };
    for (const Case& c : cases) {
        Client client(port);
        client.send(c.request);
        bool taken = true;
        std::thread sender([&] {
            std::this_thread::sleep_for(c.pause);
            try {
                // In two writes, as clients send a body: a connection already closed
                // fails the second one.
                client.send(std::string(c.following / 2, 'x'));
                if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
                client.send(std::string(c.following - c.following / 2, 'x'));
            } catch (const std::exception&) {
                taken = false; // a client sending its body sees a broken pipe
            }
        });
        auto response = client.read();
        sender.join();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->field("Connection"), "close") << c.name;
        EXPECT_EQ(client.ending(), Client::Ending::fin) << c.name;
        if (c.taken) {
            EXPECT_TRUE(taken) << c.name << ": what followed was refused";
        }
    }
}

// Thousands of pipelined requests whose responses can be told apart, to a client that
// takes them slowly through a small receive buffer: the server must send what it holds
// before it responses more, so every response arrives once and in order. Each request
// carries a body, so that a read often ends inside one: the requests whose responses
// were dropped unsent are read again from their start, not as the rest of that body.
// The last one asks to close, once all of them are out.
TEST_F(ServerTest, PipelinedResponsesUnderBackPressureArriveWholeAndInOrder) {
    constexpr int count = 5000;
    // Each response carries its path back in the Location, about a kilobyte, so that the
    // responses outgrow what the kernel buffers on both sides.
    const std::string padding(1000, 'p');
    auto path = [&](int i) { return "/" + std::to_string(i) + "/" + padding; };
    Client client(port, false, 128 * 1024);
    std::string batch;
    for (int i = 0; i < count; ++i)
        batch += "POST /" + path(i) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 300\r\n" +
                 (i == count - 1 ? "Connection: close\r\n\r\n" : "\r\n") + std::string(300, 'b');
    std::thread sender([&] { client.send(batch); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the server fill up
    int inOrder = 0;
    for (int i = 0; i < count; ++i) {
        auto response = client.read();
        if (!response || response->field("Location") != path(i)) {
            ADD_FAILURE() << "response " << i << ": "
                          << (response ? response->field("Location").substr(0, 12)
                                       : std::string("none"));
            break;
        }
        ++inOrder;
        if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sender.join();
    EXPECT_EQ(inOrder, count);
    EXPECT_EQ(client.ending(), Client::Ending::fin);
}

TEST_F(ServerTest, ServesManyConnectionsAtOnce) {
    constexpr int clients = 32, requests = 50;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            Client client(port);
            for (int r = 0; r < requests; ++r) {
                client.send(get);
                auto response = client.read();
                if (response && response->status == "200") ++served;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served, clients * requests);
}

TEST(ServerListen, OnAnIPv6AddressInBrackets) {
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    bool ipv6 =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    ::close(probe);
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    server::Server server(routes, 1);
    server.listen("[::1]:0");
    std::thread serving([&] { server.run(); });
    Client client(server.port(), true);
    client.send(get);
    auto response = client.read();
    server.stop();
    serving.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, "200");
}

// A host with IPv6 switched off (ipv6.disable=1, some containers) refuses the socket of
// that family: the service listens on every IPv4 address instead.
[[noreturn]] void listenOnEveryAddressWhereIPv6IsOff() {
    sock_filter refuseIPv6[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    enterSandbox(refuseIPv6);
    server::Listener listener(":0");
    Client client(listener.port());
    pollfd ready{listener.socket(), POLLIN, 0};
    std::_Exit(::poll(&ready, 1, 5000) == 1 && listener.accept() >= 0 ? 0 : 1);
}

TEST(ServerListenDeathTest, OnEveryAddressWithoutIPv6) {
    EXPECT_EXIT(listenOnEveryAddressWhereIPv6IsOff(), testing::ExitedWithCode(0), "");
}

// Started with standard input closed (`<&-`, some supervisors), descriptor 0 is the
// first one free: the listening socket gets it, or, once that is open, the first
// client's connection. Either is a descriptor like any other.
[[noreturn]] void listenWithStandardInputClosed(bool beforeListening) {
    if (beforeListening) ::close(0);
    server::Listener listener(":0");
    Client client(listener.port());
    if (!beforeListening) ::close(0);
    pollfd ready{listener.socket(), POLLIN, 0};
    int accepted = ::poll(&ready, 1, 5000) == 1 ? listener.accept() : -1;
    int zero = beforeListening ? listener.socket() : accepted;
    std::_Exit(accepted >= 0 && zero == 0 ? 0 : 1);
}

TEST(ServerListenDeathTest, WithStandardInputClosed) {
    for (bool beforeListening : {true, false})
        EXPECT_EXIT(listenWithStandardInputClosed(beforeListening), testing::ExitedWithCode(0), "")
            << (beforeListening ? "descriptor 0 for the listening socket" : "for a connection");
}

// Behind a proxy on the same host the service is given 127.0.0.1: it must not be
// reachable from the network as well.
TEST(ServerListen, OnTheAddressGivenAlone) {
    server::Listener listener("127.0.0.1:0");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.socket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(ServerListen, ReportsATakenPort) {
    server::Server first(routes, 1);
    first.listen("127.0.0.1:0");
    server::Server second(routes, 1);
    try {
        second.listen("127.0.0.1:" + std::to_string(first.port()));
        FAIL() << "a second listener bound a port that is taken";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use);
        EXPECT_STREQ(error.what(), "bind: Address already in use");
    }
}

// The options every connection needs are set once, on the listening socket, and no
// longer on each accepted one: they must arrive there by inheritance.
TEST(ServerListen, AcceptedSocketsCarryTheListeningSocketsOptions) {
    server::Listener listener("127.0.0.1:0");
    EXPECT_EQ(listener.accept(), server::Listener::none) << "accept blocked or failed";
    Client client(listener.port());
    pollfd ready{listener.socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    int socket = listener.accept();
    ASSERT_GE(socket, 0);
    auto option = [socket](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_SNDBUF), 2 * 128 * 1024)
        << "the kernel reports twice what was set";
    EXPECT_EQ(option(SOL_SOCKET, SO_RCVBUF), 2 * 16 * 1024);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NOTSENT_LOWAT), 16 * 1024);
    EXPECT_TRUE(::fcntl(socket, F_GETFL) & O_NONBLOCK);
    ::close(socket);
}

// The listening socket of this process on `port`.
int listeningSocket(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

// Accepting fails for good in a worker (the listening socket shut down under it): the
// server ends with the reason, for the process to exit on, instead of serving on with
// nobody accepting.
TEST(ServerListen, AWorkerThatFailsToAcceptEndsTheServer) {
    server::Server server(routes, 3);
    server.listen("127.0.0.1:0");
    auto ended = std::async(std::launch::async, [&] {
        try {
            server.run();
            return std::string("run returned");
        } catch (const std::system_error& error) {
            return std::string(error.what());
        }
    });
    { // served first: the workers are listening
        Client client(server.port());
        client.send(get);
        ASSERT_TRUE(client.read());
    }
    int socket = listeningSocket(server.port());
    ASSERT_GE(socket, 0);
    ::shutdown(socket, SHUT_RDWR);
    // A guard against a hang, not a measure of speed.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the server went on without accepting";
    EXPECT_EQ(ended.get(), "accept: Invalid argument");
}

} // namespace
