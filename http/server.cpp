#include "http/server.hpp"

#include "http/log.hpp"
#include "http/request_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace http {

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t readSize = 64 * 1024;
// Room for what a connection kept back (a partial header, or input left unanswered at
// outputHighWater) in front of a full read.
constexpr std::size_t inputCapacity = readSize + outputHighWater + maxHeaderBytes;
constexpr std::size_t maxLingerBytes = 1024 * 1024;

// One per thread and shared by all its connections, so an idle connection holds no
// buffer at all. Nothing may stay in them across a suspension.
char* threadInput() {
    thread_local std::unique_ptr<char[]> buffer(new char[inputCapacity]);
    return buffer.get();
}

std::string& threadOutput() {
    thread_local std::string buffer = [] {
        std::string s;
        s.reserve(outputHighWater + 16 * 1024);
        return s;
    }();
    return buffer;
}

void release(std::string& s) {
    std::string().swap(s);
}

enum class Phase { fresh, header, body, idle, writing, closing };

Clock::duration timeoutOf(Phase phase) {
    switch (phase) {
    case Phase::body:
        return bodyTimeout;
    case Phase::idle:
        return idleTimeout;
    case Phase::writing:
        return writeTimeout;
    case Phase::closing:
        return lingerTimeout;
    default:
        return headerTimeout;
    }
}

} // namespace

struct Connection;

struct Worker {
    Connection* connections = nullptr; // intrusive list, walked by the sweeper
    // Only this worker's thread touches its sockets; other threads only post to it.
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
};

struct Connection {
    Connection(Worker& w, tcp::socket s, RouteTable routes)
        : worker(w), socket(std::move(s)), stream(routes) {
        next = worker.connections;
        if (next) next->prev = this;
        worker.connections = this;
        enter(Phase::header);
    }
    ~Connection() {
        if (prev)
            prev->next = next;
        else
            worker.connections = next;
        if (next) next->prev = prev;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Each stage's clock starts when the stage begins, not at every read, so a client
    // trickling bytes cannot keep a stage open.
    void enter(Phase p) {
        if (p == phase) return;
        phase = p;
        deadline = Clock::now() + timeoutOf(p);
    }
    Phase waitingPhase() const {
        if (stream.inBody()) return Phase::body;
        if (!stream.betweenRequests() || !pending.empty() || !served) return Phase::header;
        return Phase::idle;
    }
    // The socket may be closed under us by the sweeper; its descriptor is then -1, and
    // a cached number could by now belong to another connection.
    int fd() { return socket.native_handle(); }

    Worker& worker;
    tcp::socket socket;
    RequestStream stream;
    std::string pending; // input kept across a wait: a request not complete yet
    std::string unsent;  // output the client has not taken yet
    Clock::time_point deadline;
    Phase phase = Phase::fresh;
    bool served = false;
    Connection* prev = nullptr;
    Connection* next = nullptr;
};

namespace {

// Reads what the client still sends after our last answer and throws it away, so that
// closing does not turn into a reset that could destroy the answer in flight.
asio::awaitable<void> drainAndClose(Connection& c) {
    ::shutdown(c.fd(), SHUT_WR);
    c.enter(Phase::closing);
    char* scratch = threadInput();
    for (std::size_t drained = 0; drained < maxLingerBytes;) {
        ssize_t n = ::recv(c.fd(), scratch, readSize, 0);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, awaitable);
            if (ec) break;
        } else {
            break;
        }
    }
}

asio::awaitable<void> serveConnection(Worker& worker, tcp::socket socket, RouteTable routes) {
    Connection c(worker, std::move(socket), routes);
    bool needInput = true;   // the stream has answered all it can from what it holds
    bool mayHaveData = true; // the last read did not drain the socket
    for (;;) {
        if (needInput && !mayHaveData) {
            c.enter(c.waitingPhase());
            auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, awaitable);
            if (ec) co_return;
            mayHaveData = true;
        }

        char* in = threadInput();
        std::size_t have = c.pending.size();
        std::memcpy(in, c.pending.data(), have);
        release(c.pending);
        if (needInput) {
            std::size_t room = std::min(readSize, inputCapacity - have);
            ssize_t n = ::recv(c.fd(), in + have, room, 0);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) co_return;
                // Edge-triggered readiness: only a read that found nothing may wait.
                c.pending.assign(in, have);
                mayHaveData = false;
                continue;
            }
            if (n == 0) co_return;
            mayHaveData = static_cast<std::size_t>(n) == room;
            have += static_cast<std::size_t>(n);
        }

        std::string& out = threadOutput();
        out.clear();
        std::size_t used = c.stream.feed({in, have}, out);
        needInput = out.size() < outputHighWater;
        c.pending.assign(in + used, have - used);

        if (!out.empty()) {
            c.served = true;
            ssize_t sent = ::send(c.fd(), out.data(), out.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) co_return;
            std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (done < out.size()) {
                c.unsent.assign(out, done);
                c.enter(Phase::writing);
                auto [ec, n] =
                    co_await asio::async_write(c.socket, asio::buffer(c.unsent), awaitable);
                release(c.unsent);
                if (ec) co_return;
            }
            // The next wait is for a new request and gets a fresh clock.
            c.phase = Phase::fresh;
        }
        if (c.stream.closing()) break;
    }
    if (c.stream.drainBeforeClose() || !c.pending.empty() || mayHaveData) co_await drainAndClose(c);
}

// Closes connections whose stage has outlived its deadline, once a second for the
// whole thread: one timer, instead of one per connection reset on every request.
asio::awaitable<void> sweep(Worker& worker) {
    asio::steady_timer timer(worker.context);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(awaitable);
        if (ec) co_return;
        Clock::time_point now = Clock::now();
        for (Connection* c = worker.connections; c; c = c->next) {
            if (c->deadline <= now && c->socket.is_open()) {
                boost::system::error_code ignored;
                c->socket.close(ignored);
            }
        }
    }
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool transientAcceptError(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

bool resourceAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

Server::Server(RouteTable routes, unsigned threads) : routes_(routes) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() {
    stop();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

// Throws with the call's name and the system's wording, and nothing else: this text is
// what an administrator reads in the fatal log line.
static void check(const boost::system::error_code& error, const char* call) {
    if (error) throw std::system_error(error.value(), std::system_category(), call);
}

void Server::listen(std::string_view address) {
    raiseFileLimit();
    std::size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon == std::string_view::npos ? 0 : colon);
    std::string_view portText =
        colon == std::string_view::npos ? address : address.substr(colon + 1);
    unsigned short port = 0;
    auto [end, parsed] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (parsed != std::errc() || end != portText.data() + portText.size())
        throw std::system_error(EINVAL, std::system_category(), "listen " + std::string(address));

    auto acceptor = std::make_unique<tcp::acceptor>(workers_[0]->context);
    tcp::endpoint endpoint;
    boost::system::error_code error;
    if (host.empty()) {
        // One dual-stack socket serves IPv4 and IPv6; a system without IPv6 gets IPv4.
        endpoint = tcp::endpoint(tcp::v6(), port);
        acceptor->open(tcp::v6(), error);
        if (error == asio::error::address_family_not_supported) {
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor->open(tcp::v4(), error);
            check(error, "socket");
        } else {
            check(error, "socket");
            acceptor->set_option(asio::ip::v6_only(false), error);
            check(error, "setsockopt IPV6_V6ONLY");
        }
    } else {
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        auto ip = asio::ip::make_address(std::string(host), error);
        check(error, "listen address");
        endpoint = tcp::endpoint(ip, port);
        acceptor->open(endpoint.protocol(), error);
        check(error, "socket");
    }
    // SO_REUSEADDR only lets us rebind over connections left in TIME_WAIT; a port that
    // another listener holds, another instance of this service included, still fails.
    acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    check(error, "setsockopt SO_REUSEADDR");
    acceptor->bind(endpoint, error);
    check(error, "bind");
    acceptor->listen(asio::socket_base::max_listen_connections, error);
    check(error, "listen");
    acceptor->non_blocking(true, error);
    check(error, "fcntl O_NONBLOCK");
    acceptor_ = std::move(acceptor);
}

unsigned short Server::port() const {
    return acceptor_->local_endpoint().port();
}

void Server::handOff(int fd) {
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    tcp protocol = acceptor_->local_endpoint().protocol();
    asio::post(worker.context, [&worker, fd, protocol, routes = routes_] {
        tcp::socket socket(worker.context);
        boost::system::error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        // Answers go out whole in one write; nothing is gained by holding them back.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        asio::co_spawn(worker.context, serveConnection(worker, std::move(socket), routes),
                       asio::detached);
    });
}

asio::awaitable<void> Server::acceptConnections() {
    asio::steady_timer backoff(workers_[0]->context);
    bool exhausted = false;
    int burst = 0;
    for (;;) {
        int fd =
            ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            exhausted = false;
            handOff(fd);
            // Let this thread's own connections run between bursts of new ones.
            if (++burst == 64) {
                burst = 0;
                co_await asio::post(workers_[0]->context, asio::use_awaitable);
            }
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            burst = 0;
            auto [ec] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, awaitable);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec)
                error = ec.value();
            else
                continue;
        }
        if (transientAcceptError(error)) continue;
        if (resourceAcceptError(error)) {
            // Out of descriptors or memory: the waiting connections stay queued in the
            // kernel; try again shortly instead of spinning on the same failure.
            if (!exhausted)
                logInfo(std::string("Verbindungen werden verzögert angenommen: ") +
                        std::strerror(error));
            exhausted = true;
            backoff.expires_after(std::chrono::milliseconds(100));
            auto [ec] = co_await backoff.async_wait(awaitable);
            if (ec) co_return;
            continue;
        }
        failure_ =
            std::make_exception_ptr(std::system_error(error, std::system_category(), "accept"));
        stop();
        co_return;
    }
}

void Server::run() {
    for (auto& worker : workers_)
        asio::co_spawn(worker->context, sweep(*worker), asio::detached);
    asio::co_spawn(workers_[0]->context, acceptConnections(), asio::detached);
    for (std::size_t i = 1; i < workers_.size(); ++i)
        threads_.emplace_back([&worker = *workers_[i]] { worker.context.run(); });
    workers_[0]->context.run();
    stop();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
    if (failure_) std::rethrow_exception(failure_);
}

void Server::stop() {
    for (auto& worker : workers_)
        worker->context.stop();
}

} // namespace http
