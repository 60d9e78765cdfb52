#pragma once

#include "server/server.hpp"

#include <thread>

// A server on an ephemeral loopback port, serving on its own thread for the scope.
class RunningServer {
  public:
    explicit RunningServer(http::RouteTable routes, unsigned threads = 2,
                           server::Timeouts timeouts = {})
        : server_(routes, threads, timeouts) {
        server_.listen("127.0.0.1:0");
        port = server_.port();
        thread_ = std::thread([this] { server_.run(); });
    }
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

  private:
    server::Server server_;
    std::thread thread_;

  public:
    unsigned short port = 0;
};
