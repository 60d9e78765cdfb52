#pragma once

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
    unsigned status = 200;
    std::string_view contentType;
    std::string_view cacheControl;
    std::string_view body;

    // A body made for this request; constant bodies are set as a view and cost nothing.
    void setBody(std::string text) {
        ownedBody = std::move(text);
        body = ownedBody;
    }

    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

  private:
    std::string ownedBody;
};

using Handler = void (*)(Response& response, const Request& request);

} // namespace http
