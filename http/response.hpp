#pragma once

#include "http/message.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// What an answer says about the connection it goes out on.
enum class Persistence {
    keepAlive,       // HTTP/1.1's default: no Connection field
    keepAliveHttp10, // "Connection: keep-alive", which an HTTP/1.0 client must be told
    close,           // "Connection: close": the last answer on this connection
};

// How one answer is framed, beyond what its handler chose.
struct Framing {
    Persistence persistence = Persistence::keepAlive;
    bool headRequest = false;  // the same header, and no body
    std::string_view location; // the target of a redirect
};

// Status line, Date, the handler's fields, Location, Content-Length, Connection, and the
// body unless the request was HEAD.
void writeResponse(std::string& output, const Response& response, const Framing& framing);

// Why a request is not answered as asked; each has its status and its German text.
enum class Refusal : std::uint8_t {
    badRequest,         // 400: malformed, or could be read two ways
    notFound,           // 404: no route (only where no catch-all is registered)
    bodyTooLarge,       // 413
    targetTooLong,      // 414: the request line
    headerTooLarge,     // 431: the header, or a trailer section
    codingUnsupported,  // 501: a transfer coding other than chunked, before it
    methodUnsupported,  // 501: CONNECT, since no tunnel is opened here
    versionUnsupported, // 505
};

// A refusal: its status with its text as a plain-text body (none for HEAD), and the
// connection closes.
void writeRefusal(std::string& output, Refusal refusal, bool headRequest);

// "HTTP/1.1 100 Continue", for a client that waits before it sends its body.
void writeContinue(std::string& output);

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view httpDate();

} // namespace http
