#include "http/server.hpp"

#include "http/log.hpp"
#include "http/request_stream.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each worker thread runs its own edge-triggered epoll loop. A socket is registered
// once and never re-armed, a wait costs no system call, and an idle connection is a
// small struct and nothing else: no buffer, no timer, no pending operation.

namespace http {

namespace {

constexpr std::size_t readSize = 64 * 1024;
// Room for what a connection kept back (a partial header, or input left unanswered at
// outputHighWater) in front of a full read.
constexpr std::size_t inputCapacity = readSize + outputHighWater + maxHeaderBytes;
constexpr std::size_t maxLingerBytes = 1024 * 1024;
// Rounds of read-answer-write one connection gets before the others have their turn.
constexpr int roundsPerTurn = 8;

// One per thread and shared by all its connections. Nothing stays in them between two
// events: what a connection must keep, it copies into its own strings.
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

} // namespace

struct Connection {
    Connection(int socket, RouteTable routes) : fd(socket), stream(routes) {}

    int fd;
    RequestStream stream;
    std::string pending; // input kept between events: a request not complete yet
    std::string unsent;  // output the client has not taken yet
    Clock::time_point deadline;
    Phase phase = Phase::fresh;
    std::uint32_t drained = 0;  // bytes dropped while closing, over all its events
    bool served = false;        // has answered at least once
    bool needInput = true;      // the stream has answered all it can from what it holds
    bool mayHaveData = false;   // the last read did not drain the socket
    bool queued = false;        // on the worker's list of connections to continue
    bool outputChecked = false; // this idle wait has looked at the kernel's send queue
    bool closed = false;
    Connection* prev = nullptr;
    Connection* next = nullptr;
};

struct Worker {
    Worker(RouteTable r, const Timeouts& t) : routes(r), timeouts(t) {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd < 0 || wakeFd < 0)
            throw std::system_error(errno, std::system_category(), "epoll");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    }
    ~Worker() {
        while (connections)
            close(*connections);
        reap();
        ::close(epollFd);
        ::close(wakeFd);
        for (int fd : incoming)
            ::close(fd);
    }

    void run();
    // From other threads: a new connection to serve, or the end.
    void handOver(int fd) {
        {
            std::lock_guard lock(incomingMutex);
            incoming.push_back(fd);
        }
        wake();
    }
    void requestStop() {
        stopping = true;
        wake();
    }
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
    }

    void adopt(int fd);
    void handle(Connection& c, std::uint32_t events);
    void serve(Connection& c);
    bool flush(Connection& c);
    void finish(Connection& c);
    void drain(Connection& c);
    void close(Connection& c);
    void sweep(Clock::time_point now);
    bool slowReader(Connection& c, Clock::time_point now);
    void reap();
    void enter(Connection& c, Phase phase);
    Phase waitingPhase(const Connection& c) const;

    RouteTable routes;
    Timeouts timeouts;
    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};

    std::mutex incomingMutex; // the only thing another thread touches
    std::vector<int> incoming;
    std::vector<int> adopting; // taken from incoming, on this worker's thread

    Connection* connections = nullptr;  // all open connections, for the sweeper
    std::vector<Connection*> continued; // ran out of turn with work left
    std::vector<Connection*> turn;      // those being continued now
    std::vector<Connection*> graveyard; // closed, freed once no event can name them
    std::thread thread;
};

namespace {

Clock::duration sweepInterval(const Timeouts& t) {
    auto shortest = std::min({t.header, t.body, t.idle, t.write, t.linger});
    return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(50),
                                       std::chrono::seconds(1));
}

std::chrono::milliseconds stageLimit(const Timeouts& t, Phase phase) {
    switch (phase) {
    case Phase::body:
        return t.body;
    case Phase::idle:
        return t.idle;
    case Phase::writing:
        return t.write;
    case Phase::closing:
        return t.linger;
    default:
        return t.header;
    }
}

} // namespace

// Each stage's clock starts when the stage begins, not at every read, so a client
// trickling bytes cannot keep a stage open.
void Worker::enter(Connection& c, Phase phase) {
    if (phase == c.phase) return;
    c.phase = phase;
    c.outputChecked = false;
    c.deadline = Clock::now() + stageLimit(timeouts, phase);
}

Phase Worker::waitingPhase(const Connection& c) const {
    if (c.stream.inBody()) return Phase::body;
    // A connection that has not asked anything yet is held to the header deadline.
    if (!c.stream.betweenRequests() || !c.pending.empty() || !c.served) return Phase::header;
    return Phase::idle;
}

void Worker::adopt(int fd) {
    // Answers go out whole in one write; nothing is gained by holding them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Connection(fd, routes);
    c->next = connections;
    if (connections) connections->prev = c;
    connections = c;
    enter(*c, Phase::header);
    epoll_event event{};
    // Registered once: readiness that is already there is reported by the first wait.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) close(*c);
}

void Worker::close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    ::close(c.fd);
    if (c.prev)
        c.prev->next = c.next;
    else
        connections = c.next;
    if (c.next) c.next->prev = c.prev;
    graveyard.push_back(&c);
}

void Worker::reap() {
    for (Connection* c : graveyard)
        delete c;
    graveyard.clear();
}

void Worker::handle(Connection& c, std::uint32_t events) {
    if (c.closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.mayHaveData = true;
    if (c.phase == Phase::closing) return drain(c);
    if (!c.unsent.empty() && !flush(c)) return;
    serve(c);
}

// Sends what the client has not taken yet; false while some of it is still waiting.
bool Worker::flush(Connection& c) {
    ssize_t sent = ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR) close(c);
        return false;
    }
    if (static_cast<std::size_t>(sent) < c.unsent.size()) {
        c.unsent.erase(0, static_cast<std::size_t>(sent));
        return false;
    }
    release(c.unsent);
    c.phase = Phase::fresh; // the next wait is for a new request and gets a fresh clock
    if (c.stream.closing()) {
        finish(c);
        return false;
    }
    return true;
}

void Worker::serve(Connection& c) {
    // What the connection kept goes in front of the next read; whatever is left over
    // stays in the thread's buffer while this connection has the thread, and is
    // copied out only when it gives the thread up.
    char* in = threadInput();
    std::size_t have = c.pending.size();
    std::memcpy(in, c.pending.data(), have);
    release(c.pending);
    auto keep = [&] { c.pending.assign(in, have); };

    for (int round = 0; round < roundsPerTurn; ++round) {
        if (c.needInput && !c.mayHaveData) {
            keep();
            enter(c, waitingPhase(c));
            return; // the next edge brings us back
        }
        if (c.needInput) {
            std::size_t room = std::min(readSize, inputCapacity - have);
            ssize_t n = ::recv(c.fd, in + have, room, 0);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) return close(c);
                // Edge-triggered: only a read that found nothing may wait.
                c.mayHaveData = errno == EINTR;
                continue;
            }
            if (n == 0) return close(c);
            c.mayHaveData = static_cast<std::size_t>(n) == room;
            have += static_cast<std::size_t>(n);
        }

        std::string& out = threadOutput();
        out.clear();
        std::size_t used = c.stream.feed({in, have}, out);
        c.needInput = out.size() < outputHighWater;
        std::memmove(in, in + used, have - used);
        have -= used;

        if (!out.empty()) {
            c.served = true;
            ssize_t sent = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) return close(c);
            std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (done < out.size()) {
                // The client is not reading: keep the rest and read nothing more
                // until it has taken it (EPOLLOUT brings us back).
                c.unsent.assign(out, done);
                keep();
                enter(c, Phase::writing);
                return;
            }
            c.phase = Phase::fresh;
        }
        if (c.stream.closing()) {
            keep();
            return finish(c);
        }
    }
    // Out of turn with work left: continue after the other connections' events.
    keep();
    if (!c.queued) {
        c.queued = true;
        continued.push_back(&c);
    }
}

// The last answer is out. Close at once unless the client may still be sending, in
// which case read and drop what comes, so that closing does not turn into a reset
// that could destroy the answer before the client has read it.
void Worker::finish(Connection& c) {
    if (!c.stream.drainBeforeClose() && c.pending.empty() && !c.mayHaveData) return close(c);
    release(c.pending);
    ::shutdown(c.fd, SHUT_WR);
    enter(c, Phase::closing);
    drain(c);
}

void Worker::drain(Connection& c) {
    char* scratch = threadInput();
    while (c.drained < maxLingerBytes) {
        ssize_t n = ::recv(c.fd, scratch, readSize, 0);
        if (n > 0)
            c.drained += static_cast<std::uint32_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            return;
        else
            break;
    }
    close(c);
}

// Closes connections whose stage has outlived its deadline: one walk for the whole
// thread now and then, instead of a timer per connection reset on every request.
void Worker::sweep(Clock::time_point now) {
    for (Connection* c = connections; c;) {
        Connection* next = c->next;
        bool stalled = slowReader(*c, now) || (c->phase == Phase::writing && c->deadline <= now);
        if (stalled) {
            // A reset, not a FIN queued behind answers the client will never take: the
            // kernel drops them at once instead of keeping them for the orphaned socket.
            linger reset{1, 0};
            ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        if (stalled || c->deadline <= now) close(*c);
        c = next;
    }
}

// An answer can sit whole in the kernel's send buffer while the client takes nothing,
// so "idle" may be a client that stopped reading. Once an idle wait has lasted as long
// as a write may, look once at what the kernel still holds for the client.
bool Worker::slowReader(Connection& c, Clock::time_point now) {
    if (c.phase != Phase::idle || c.outputChecked) return false;
    if (now < c.deadline - timeouts.idle + timeouts.write) return false;
    c.outputChecked = true;
    int queued = 0;
    return ::ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void Worker::run() {
    constexpr int batch = 256;
    epoll_event events[batch];
    Clock::duration interval = sweepInterval(timeouts);
    Clock::time_point nextSweep = Clock::now() + interval;
    while (!stopping.load(std::memory_order_relaxed)) {
        Clock::time_point now = Clock::now();
        if (now >= nextSweep) {
            sweep(now);
            nextSweep = now + interval;
        }
        int wait = continued.empty()
                       ? static_cast<int>(
                             std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now).count())
                       : 0;
        int n = ::epoll_wait(epollFd, events, batch, wait);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c) {
                handle(*c, events[i].events);
                continue;
            }
            std::uint64_t count;
            while (::read(wakeFd, &count, sizeof count) > 0) {
            }
            {
                std::lock_guard lock(incomingMutex);
                adopting.swap(incoming);
            }
            for (int fd : adopting)
                adopt(fd);
            adopting.clear();
        }
        turn.swap(continued);
        for (Connection* c : turn) {
            c->queued = false;
            handle(*c, 0);
        }
        turn.clear();
        reap();
    }
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace {

bool resourceAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures that belong to one connection that did not make it, not to the listener.
bool transientAcceptError(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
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

Server::Server(RouteTable routes, unsigned threads, Timeouts timeouts) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        workers_.push_back(std::make_unique<Worker>(routes, timeouts));
}

Server::~Server() {
    stop();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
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

    auto acceptor = std::make_unique<tcp::acceptor>(context_);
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
    acceptor_ = std::move(acceptor);
}

unsigned short Server::port() const {
    return acceptor_->local_endpoint().port();
}

// The listener blocks in accept on its own thread and deals new connections out to
// the workers in turn, so that a burst of connections spreads evenly over the CPUs.
void Server::accept() {
    int listener = acceptor_->native_handle();
    bool exhausted = false;
    std::size_t next = 0;
    while (!stopping_.load()) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            exhausted = false;
            workers_[next]->handOver(fd);
            next = (next + 1) % workers_.size();
            continue;
        }
        int error = errno;
        if (stopping_.load()) return;
        if (transientAcceptError(error)) continue;
        if (resourceAcceptError(error)) {
            // Out of descriptors or memory: the waiting connections stay queued in the
            // kernel, and the open ones are served on; try again shortly instead of
            // spinning on the same failure.
            if (!exhausted)
                logInfo(std::string("Neue Verbindungen warten: ") + std::strerror(error));
            exhausted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        throw std::system_error(error, std::system_category(), "accept");
    }
}

void Server::run() {
    for (auto& worker : workers_)
        worker->thread = std::thread([&w = *worker] { w.run(); });
    std::exception_ptr failure;
    try {
        accept();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& worker : workers_)
        worker->requestStop();
    for (auto& worker : workers_)
        worker->thread.join();
    if (failure) std::rethrow_exception(failure);
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    // Wakes the listener from a blocking accept.
    if (acceptor_) ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    for (auto& worker : workers_)
        worker->requestStop();
}

} // namespace http
