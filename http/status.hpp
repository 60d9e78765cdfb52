#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace http {

// Every status this server sends. A refusal is a status with a German text: it goes
// out as the plain-text body, and the connection closes after it.
enum class Status : std::uint8_t {
    continue_,            // 100: the client may send its body
    ok,                   // 200
    movedPermanently,     // 301: to the clean form of the path
    badRequest,           // 400: malformed, or could be read two ways
    notFound,             // 404: no route (only where no catch-all is registered)
    contentTooLarge,      // 413: the body
    uriTooLong,           // 414: the request line
    headerFieldsTooLarge, // 431: the header, or a trailer section
    responseTooLarge,     // 500: a handler's response outgrew maxResponseBytes
    codingNotImplemented, // 501: a transfer coding other than chunked, before it
    methodNotImplemented, // 501: CONNECT, since no tunnel is opened here
    versionNotSupported,  // 505
    count                 // not a status: how many there are
};

struct StatusRow {
    Status status;
    std::string_view line; // the status line with its CRLF
    std::string_view text; // a refusal's body; empty for the others
};

// One row per status, in the order of the enumeration.
inline constexpr StatusRow statusTable[] = {
    {Status::continue_, "HTTP/1.1 100 Continue\r\n", {}},
    {Status::ok, "HTTP/1.1 200 OK\r\n", {}},
    {Status::movedPermanently, "HTTP/1.1 301 Moved Permanently\r\n", {}},
    {Status::badRequest, "HTTP/1.1 400 Bad Request\r\n", "Ungültige Anfrage\n"},
    {Status::notFound, "HTTP/1.1 404 Not Found\r\n", "Nicht gefunden\n"},
    {Status::contentTooLarge, "HTTP/1.1 413 Content Too Large\r\n", "Anfrage zu groß\n"},
    {Status::uriTooLong, "HTTP/1.1 414 URI Too Long\r\n", "Adresse zu lang\n"},
    {Status::headerFieldsTooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n",
     "Kopfzeilen zu groß\n"},
    {Status::responseTooLarge, "HTTP/1.1 500 Internal Server Error\r\n", "Antwort zu groß\n"},
    {Status::codingNotImplemented, "HTTP/1.1 501 Not Implemented\r\n",
     "Übertragungskodierung nicht unterstützt\n"},
    {Status::methodNotImplemented, "HTTP/1.1 501 Not Implemented\r\n",
     "Methode nicht unterstützt\n"},
    {Status::versionNotSupported, "HTTP/1.1 505 HTTP Version Not Supported\r\n",
     "HTTP-Version nicht unterstützt\n"},
};

// A status added to the enumeration without its row, or a row out of place, does not
// compile.
constexpr bool statusTableComplete() {
    if (std::size(statusTable) != static_cast<std::size_t>(Status::count)) return false;
    for (std::size_t i = 0; i < std::size(statusTable); ++i)
        if (statusTable[i].status != static_cast<Status>(i) ||
            !statusTable[i].line.ends_with("\r\n"))
            return false;
    return true;
}
static_assert(statusTableComplete(), "every status needs its row, in order");

constexpr const StatusRow& statusRow(Status status) {
    return statusTable[static_cast<std::size_t>(status)];
}

constexpr bool isRefusal(Status status) {
    return !statusRow(status).text.empty();
}

} // namespace http
