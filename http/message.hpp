#pragma once

#include "http/status.hpp"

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
// them into the output without checking.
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

    Response() = default;
    ~Response() { explicit_bzero(ownedBody.data(), ownedBody.size()); }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

  private:
    std::string ownedBody;
};

using Handler = void (*)(Response& response, const Request& request);

} // namespace http
