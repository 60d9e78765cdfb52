// Memory running out while a connection is served costs that connection alone. An
// allocation of one particular size fails, as a full address space or a container's
// memory limit would fail any: a handler asks for it on the requests that should meet it.

#include "running_server.hpp"
#include "sanitizers.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

using namespace std::chrono_literals;
using testing_client::Client;
using testing_client::get;

// Sanitizers bring their own operator new; the failure is injected without them.
#define FAILURE_INJECTED (!TESTS_UNDER_ADDRESS_SANITIZER && !TESTS_UNDER_THREAD_SANITIZER)

namespace {
constexpr std::size_t failingSize = 7'777'777;
} // namespace

#if FAILURE_INJECTED
void* operator new(std::size_t size) {
    if (size == failingSize) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace {

void hungryHandler(http::Response& response, const http::Request& request) {
    // Called by name: a new-expression whose block is never used may be optimised away.
    if (request.target == "/big") ::operator delete(::operator new(failingSize));
    response.contentType = "text/plain; charset=utf-8";
    response.body = "ok";
}

TEST(OutOfMemory, CostsTheConnectionItHappenedOnAndNothingElse) {
    if (!FAILURE_INJECTED) GTEST_SKIP() << "the sanitizers' allocator cannot be made to fail here";
    static const http::Route routes[] = {{"/", hungryHandler}};
    RunningServer running{routes, 1}; // one worker: it must go on for the others
    Client bystander(running.port);
    bystander.send(get);
    ASSERT_TRUE(bystander.read());

    // While the connection's readiness is handled, and in a later turn of its own: a
    // thousand requests before it are more than one turn responds to.
    std::string before[] = {get, ""};
    for (int i = 0; i < 1000; ++i)
        before[1] += get;
    for (int i = 0; i < 20; ++i) {
        Client unlucky(running.port);
        unlucky.send(before[i % 2] + "GET /big HTTP/1.1\r\nHost: a\r\n\r\n" + get);
        // The responses before it may come; then the connection is reset, not closed in
        // an orderly way that would pass for a complete conversation.
        while (unlucky.read(1s)) {
        }
        EXPECT_EQ(unlucky.ending(), Client::Ending::reset) << "attempt " << i;
        bystander.send(get);
        auto response = bystander.read();
        ASSERT_TRUE(response) << "attempt " << i;
        EXPECT_EQ(response->status, "200");
    }
}

} // namespace
