#pragma once

#include "http/limits.hpp"
#include "http/status.hpp"

#include <cstddef>
#include <span>
#include <string.h> // explicit_bzero
#include <string>
#include <string_view>

namespace http {

// What a handler may look at. The views point into the connection's input and are only
// valid for the duration of the handler call.
struct Request {
    std::string_view method;
    std::string_view target;
    unsigned version = 11; // 10 or 11
};

// What a handler fills in. Header values must be constants: the HTTP layer copies
// them into the output without checking. The whole response, header and body, has
// maxResponseBytes of room (http/limits.hpp; the header takes a few hundred bytes of
// it): one that does not fit goes out as a 500 in its place, and the connection closes
// after it.
struct Response {
    Status status = Status::ok;
    std::string_view contentType;
    std::string_view cacheControl;
    // For a page: what it may load and run. A page with a policy also may not be framed
    // by another site (frame-ancestors, and X-Frame-Options for older browsers).
    std::string_view contentSecurityPolicy;
    std::string_view body;

    // A body made for this request; constant bodies are set as a view and cost nothing.
    // A body made for one request carries its password: it is wiped when the response
    // is done with, before its memory goes back to the allocator.
    void setBody(std::string text) {
        explicit_bzero(ownedBody.data(), ownedBody.size());
        ownedBody = std::move(text);
        body = ownedBody;
    }

    // Room for a short body made for this request, such as a password, inside the
    // response itself: filled in place, it costs no allocation, and it is wiped with the
    // response. The body is these `size` bytes; past shortBodyBytes they are allocated,
    // as setBody's are.
    std::span<char> shortBody(std::size_t size) {
        if (size > shortBodyBytes) [[unlikely]] {
            setBody(std::string(size, '\0'));
            return {ownedBody.data(), size};
        }
        if (size > shortUsed) shortUsed = size; // all that was ever written is wiped
        body = std::string_view(shortRoom, size);
        return {shortRoom, size};
    }

    Response() = default;
    ~Response() {
        explicit_bzero(shortRoom, shortUsed);
        if (!ownedBody.empty()) explicit_bzero(ownedBody.data(), ownedBody.size());
    }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

  private:
    // A password and room to spare; small enough to live on the stack of every request.
    static constexpr std::size_t shortBodyBytes = 64;
    char shortRoom[shortBodyBytes];
    std::size_t shortUsed = 0;
    std::string ownedBody;
};

using Handler = void (*)(Response& response, const Request& request);

} // namespace http
