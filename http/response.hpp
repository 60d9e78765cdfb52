#pragma once

#include "http/message.hpp"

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

// A refusal: the status with its German text as a plain-text body, closing the connection.
void writeError(std::string& output, unsigned status);

// "HTTP/1.1 100 Continue", for a client that waits before it sends its body.
void writeContinue(std::string& output);

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view httpDate();

} // namespace http
