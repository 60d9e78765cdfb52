#include "server/server.hpp"

#include "server/listener.hpp"
#include "server/worker.hpp"

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <thread>

namespace server {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A quota of `quota` microseconds in every `period`, in whole CPUs rounded up; 0 for
// none ("max" in cgroup v2, -1 in v1) or for what does not parse.
unsigned quotaInCpus(std::string_view quota, std::string_view period) {
    long long q = 0, p = 0;
    bool parsed =
        std::from_chars(quota.data(), quota.data() + quota.size(), q).ec == std::errc{} &&
        std::from_chars(period.data(), period.data() + period.size(), p).ec == std::errc{};
    if (!parsed || q <= 0 || p <= 0) return 0;
    return static_cast<unsigned>((q + p - 1) / p);
}

// The quota set on one cgroup directory, in either version's files.
unsigned quotaIn(const std::string& directory, bool version2) {
    std::string quota, period;
    if (version2) {
        std::istringstream(readFile(directory + "/cpu.max")) >> quota >> period;
    } else {
        std::istringstream(readFile(directory + "/cpu.cfs_quota_us")) >> quota;
        std::istringstream(readFile(directory + "/cpu.cfs_period_us")) >> period;
    }
    return quotaInCpus(quota, period);
}

} // namespace

unsigned cgroupCpuQuota(const std::string& cgroupRoot, std::string_view selfCgroup) {
    // Lines are "id:controllers:path": "0::path" for version 2, and for version 1 the
    // line whose controllers include cpu, mounted under a folder named by them. Both
    // may be there (the hybrid layout); the smallest quota found holds.
    unsigned smallest = 0;
    std::istringstream lines{std::string(selfCgroup)};
    for (std::string line; std::getline(lines, line);) {
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool version2 = line.compare(0, second + 1, "0::") == 0;
        std::string mount = cgroupRoot;
        if (!version2) {
            std::istringstream names(controllers);
            bool cpu = false;
            for (std::string name; std::getline(names, name, ',');)
                cpu = cpu || name == "cpu";
            if (!cpu) continue;
            mount += "/" + controllers;
        }
        // From the group up to the root, since a parent's quota binds too. A container
        // often sees its own group mounted at the root while the path still names it
        // from the host's root: the folders that do not exist count for nothing.
        for (std::string at = path;; at = at.substr(0, at.rfind('/'))) {
            unsigned quota = quotaIn(mount + at, version2);
            if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
            if (at.empty() || at == "/") break;
        }
    }
    return smallest;
}

unsigned usableCpus() {
    unsigned cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    unsigned quota = cgroupCpuQuota("/sys/fs/cgroup", readFile("/proc/self/cgroup"));
    if (quota > 0 && quota < cpus) cpus = quota;
    return cpus > 0 ? cpus : 1;
}

Server::Server(http::RouteTable routes, unsigned threads, Timeouts timeouts,
               std::size_t heldCeiling)
    : ceiling_(std::make_unique<Ceiling>(heldCeiling)) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(routes, timeouts, *ceiling_));
        ceiling_->workers.push_back(workers_.back().get());
    }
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
        worker->start(*listener_, workers_, ended_);
    ended_.wait(false);
    for (auto& worker : workers_)
        worker->stop();
    for (auto& worker : workers_)
        worker->join();
    // A worker whose loop failed is not lost: the server ends with its reason.
    for (auto& worker : workers_)
        if (worker->failure()) std::rethrow_exception(worker->failure());
}

void Server::stop() {
    ended_ = true;
    ended_.notify_all();
    for (auto& worker : workers_)
        worker->stop();
}

} // namespace server
