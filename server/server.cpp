#include "server/server.hpp"

#include "server/listener.hpp"
#include "server/worker.hpp"

#include <exception>
#include <sched.h>
#include <thread>

namespace server {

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

Server::Server(http::RouteTable routes, unsigned threads, Timeouts timeouts,
               std::size_t keptOutputLimit) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<Worker>(routes, timeouts, keptOutputLimit / threads));
}

Server::~Server() {
    stop();
    for (auto& worker : workers_)
        worker->join();
}

void Server::listen(std::string_view address) {
    listener_ = std::make_unique<Listener>(address);
}

unsigned short Server::port() const {
    return listener_ ? listener_->port() : 0;
}

void Server::run() {
    for (auto& worker : workers_)
        worker->start();
    std::exception_ptr failure;
    try {
        std::size_t next = 0;
        for (int socket; (socket = listener_->accept()) >= 0;) {
            workers_[next]->handOver(socket);
            next = (next + 1) % workers_.size();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& worker : workers_)
        worker->stop();
    for (auto& worker : workers_)
        worker->join();
    if (failure) std::rethrow_exception(failure);
}

void Server::stop() {
    if (listener_) listener_->stop();
    for (auto& worker : workers_)
        worker->stop();
}

} // namespace server
