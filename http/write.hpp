#pragma once

#include "http/message.hpp"
#include "http/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// What a response says about the connection it goes out on.
enum class Persistence : std::uint8_t {
    keepAlive,       // HTTP/1.1's default: no Connection field
    keepAliveHttp10, // "Connection: keep-alive", which an HTTP/1.0 client must be told
    close,           // "Connection: close": the last response on this connection
};

// Whether the request is HEAD: the same header, and no body.
enum class HeadRequest : bool { no, yes };

// What the HTTP layer puts around a handler's response: the connection's fate, whether
// the body goes out, and where a redirect leads.
struct Envelope {
    Persistence persistence = Persistence::keepAlive;
    HeadRequest headRequest = HeadRequest::no;
    std::string_view location; // the target of a redirect
};

// Status line, Date, the handler's fields, the fields every response carries, Location,
// Content-Length, Connection, and the body unless the request was HEAD. False, with
// nothing written, for a response of more than maxResponseBytes (HEAD alike, so that
// its header says what GET would get).
[[nodiscard]] bool writeResponse(std::string& output, const Response& response,
                                 const Envelope& envelope);

// A refusal: its status with its German text as a plain-text body (none for HEAD), and
// the connection closes.
void writeRefusal(std::string& output, Status refusal, HeadRequest headRequest);

// "HTTP/1.1 100 Continue", for a client that waits before it sends its body.
void writeContinue(std::string& output);

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view httpDate();

} // namespace http
