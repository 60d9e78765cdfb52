#pragma once

#include "server/server.hpp"

#include <string>
#include <thread>

// A page of 4 KiB, about the size of the service's own: what the server tests serve
// where the response's size matters and its bytes do not.
inline void pageHandler(http::Response& response, const http::Request&) {
    static const std::string page(4096, 'p');
    response.contentType = "text/html; charset=utf-8";
    response.body = page;
}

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
