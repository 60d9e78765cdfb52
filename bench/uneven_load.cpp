// Equal counts, unequal work: opens COUNT keep-alive connections to a loopback port one
// after another, GAP_MS apart, each served once before the next is opened; finds which
// of the server's workers holds each (the one whose CPU time grows while requests go
// over that connection alone); then, for SECONDS, keeps one request in flight on half
// of the connections, all held by one worker as far as it has them (the worker holding
// the most), while the rest stay idle. Prints the requests per second, the idlest
// worker's CPU time over the busiest's meanwhile, and how many connections each worker
// held.
//
//   uneven-load PORT COUNT GAP_MS SECONDS PID...
//
// The workers are the PIDs' threads (but a process's first thread, where it has more,
// which only waits): the service's or the floor's PID, or nginx's worker processes.

#include "loopback.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::string_view request = "GET /api/password HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The length of the first whole response in `input`, or 0 while it is not all there.
std::size_t responseLength(std::string_view input) {
    std::size_t end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    std::size_t body = 0;
    std::size_t field = input.find("\r\nContent-Length: ");
    if (field != std::string_view::npos && field < end) {
        const char* at = input.data() + field + 18;
        std::from_chars(at, input.data() + end, body);
    }
    return input.size() >= end + 4 + body ? end + 4 + body : 0;
}

// The workers' scheduler statistics, whose first figure is the time on a CPU in
// nanoseconds.
std::vector<std::string> workerFiles(char** pids, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string task = std::string("/proc/") + pids[i] + "/task";
        std::vector<std::string> threads;
        for (const auto& entry : std::filesystem::directory_iterator(task))
            threads.push_back(entry.path().filename().string());
        for (const auto& thread : threads)
            if (threads.size() == 1 || thread != pids[i])
                files.push_back(task + "/" + thread + "/schedstat");
    }
    return files;
}

std::vector<long long> cpuTimes(const std::vector<std::string>& files) {
    std::vector<long long> times;
    for (const auto& file : files) {
        long long t = 0;
        std::ifstream(file) >> t;
        times.push_back(t);
    }
    return times;
}

bool sendRequest(int fd) {
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT COUNT GAP_MS SECONDS PID...\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    auto gap = std::chrono::milliseconds(std::atoi(argv[3]));
    auto seconds = std::chrono::seconds(std::atoi(argv[4]));
    raiseDescriptorLimit();
    sockaddr_in address = loopback(port);

    std::vector<int> sockets;
    std::vector<std::string> input(count);
    char buffer[16384];
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !sendRequest(fd)) {
            std::perror("connect");
            return 1;
        }
        // Served once, blocking: on its worker before the next connection comes.
        while (responseLength(input[i]) == 0) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                std::perror("recv");
                return 1;
            }
            input[i].append(buffer, static_cast<std::size_t>(got));
        }
        input[i].clear();
        sockets.push_back(fd);
        std::this_thread::sleep_for(gap);
    }

    // Which worker holds each connection: 50 ms of requests over it alone.
    std::vector<std::string> workers = workerFiles(argv + 5, argc - 5);
    std::vector<std::size_t> holder(count);
    std::vector<int> held(workers.size());
    for (int i = 0; i < count; ++i) {
        std::vector<long long> before = cpuTimes(workers);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < until) {
            if (!sendRequest(sockets[i])) return 1;
            for (;;) {
                ssize_t got = recv(sockets[i], buffer, sizeof buffer, 0);
                if (got <= 0) return 1;
                input[i].append(buffer, static_cast<std::size_t>(got));
                if (std::size_t length = responseLength(input[i])) {
                    input[i].erase(0, length);
                    break;
                }
            }
        }
        std::vector<long long> after = cpuTimes(workers);
        std::size_t most = 0;
        for (std::size_t w = 0; w < workers.size(); ++w)
            if (after[w] - before[w] > after[most] - before[most]) most = w;
        holder[i] = most;
        ++held[most];
    }
    std::size_t busiest = std::max_element(held.begin(), held.end()) - held.begin();
    std::vector<int> busy;
    for (int i = 0; i < count && static_cast<int>(busy.size()) < count / 2; ++i)
        if (holder[i] == busiest) busy.push_back(i);
    for (int i = 0; i < count && static_cast<int>(busy.size()) < count / 2; ++i)
        if (holder[i] != busiest) busy.push_back(i);

    int epoll = epoll_create1(0);
    for (int i : busy) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event);
        if (!sendRequest(sockets[i])) return 1;
    }
    std::vector<long long> workersBefore = cpuTimes(workers);
    long long responses = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + seconds;
    while (std::chrono::steady_clock::now() < end) {
        epoll_event events[256];
        int n = epoll_wait(epoll, events, 256, 100);
        for (int e = 0; e < n; ++e) {
            int i = static_cast<int>(events[e].data.u32);
            ssize_t got = recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                std::fprintf(stderr, "connection %d closed\n", i);
                return 1;
            }
            input[i].append(buffer, static_cast<std::size_t>(got));
            while (std::size_t length = responseLength(input[i])) {
                input[i].erase(0, length);
                ++responses;
                if (!sendRequest(sockets[i])) return 1;
            }
        }
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<long long> workersAfter = cpuTimes(workers);
    long long least = -1, most = 0;
    for (std::size_t w = 0; w < workers.size(); ++w) {
        long long used = workersAfter[w] - workersBefore[w];
        least = least < 0 ? used : std::min(least, used);
        most = std::max(most, used);
    }
    std::printf("%.0f %.2f", static_cast<double>(responses) / elapsed,
                most > 0 ? static_cast<double>(least) / static_cast<double>(most) : 0.0);
    for (int h : held)
        std::printf(" %d", h);
    std::printf("\n");
    for (int fd : sockets)
        close(fd);
    return 0;
}
