/*
 * Turns a response or a refusal into HTTP/1.1 bytes at the end of a string the caller owns, so
 * several responses can follow one another in one buffer. A refusal is first mapped to a status
 * and text, then takes the same path as an ordinary response. That path writes the status line, a
 * Date cached per thread, the optional fields and the length, then the body. The only state kept
 * between calls is that cached date.
 */
#include "http/response.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace http {

namespace {

// A status without a case here goes out as 500, so a new one needs its line added. Each line
// carries its own CRLF.
std::string_view statusLine(unsigned status) {
    switch (status) {
    case 100:
        return "HTTP/1.1 100 Continue\r\n";
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 301:
        return "HTTP/1.1 301 Moved Permanently\r\n";
    case 400:
        return "HTTP/1.1 400 Bad Request\r\n";
    case 404:
        return "HTTP/1.1 404 Not Found\r\n";
    case 413:
        return "HTTP/1.1 413 Content Too Large\r\n";
    case 414:
        return "HTTP/1.1 414 URI Too Long\r\n";
    case 431:
        return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 501:
        return "HTTP/1.1 501 Not Implemented\r\n";
    case 505:
        return "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    default:
        return "HTTP/1.1 500 Internal Server Error\r\n";
    }
}

struct RefusalText {
    unsigned status;
    std::string_view text;
};

// badRequest leaves the switch for the return below it, which also catches a value outside the
// enum.
RefusalText describe(Refusal refusal) {
    switch (refusal) {
    case Refusal::notFound:
        return {404, "Nicht gefunden\n"};
    case Refusal::bodyTooLarge:
        return {413, "Anfrage zu groß\n"};
    case Refusal::targetTooLong:
        return {414, "Adresse zu lang\n"};
    case Refusal::headerTooLarge:
        return {431, "Kopfzeilen zu groß\n"};
    case Refusal::codingUnsupported:
        return {501, "Übertragungskodierung nicht unterstützt\n"};
    case Refusal::methodUnsupported:
        return {501, "Methode nicht unterstützt\n"};
    case Refusal::versionUnsupported:
        return {505, "HTTP-Version nicht unterstützt\n"};
    case Refusal::badRequest:
        break;
    }
    return {400, "Ungültige Anfrage\n"};
}

} // namespace

// The view points into this thread's buffer, which a call in a later second overwrites: copy it at
// once, as writeResponse does.
std::string_view httpDate() {
    // No current time equals -1, so the first call on each thread formats.
    thread_local std::time_t formatted = -1;
    // The date takes 29 characters and a terminating null, 30 of the 32 bytes.
    thread_local char text[32];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        // strftime's %a and %b follow the locale; HTTP wants the English names.
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        length = n > 0 ? static_cast<std::size_t>(n) : 0;
        formatted = now;
    }
    return {text, length};
}

void writeResponse(std::string& output, const Response& response, const Framing& framing) {
    output.append(statusLine(response.status));
    output.append("Date: ").append(httpDate()).append("\r\n");
    if (!response.contentType.empty())
        output.append("Content-Type: ").append(response.contentType).append("\r\n");
    if (!response.cacheControl.empty())
        output.append("Cache-Control: ").append(response.cacheControl).append("\r\n");
    if (!framing.location.empty())
        output.append("Location: ").append(framing.location).append("\r\n");
    // A 64-bit size has at most 20 digits. to_chars writes no terminating null, so the end pointer
    // bounds the append.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
    output.append("Content-Length: ").append(digits, end).append("\r\n");
    switch (framing.persistence) {
    case Persistence::keepAlive:
        break;
    case Persistence::keepAliveHttp10:
        output.append("Connection: keep-alive\r\n");
        break;
    case Persistence::close:
        output.append("Connection: close\r\n");
        break;
    }
    output.append("\r\n");
    // Content-Length above was taken from the body even for HEAD, which thus learns the size it
    // would have got.
    if (!framing.headRequest) output.append(response.body);
}

void writeRefusal(std::string& output, Refusal refusal, bool headRequest) {
    auto [status, text] = describe(refusal);
    Response response;
    response.status = status;
    // The length counts bytes, not letters: in UTF-8 "Anfrage zu groß\n" is 16 characters but 17
    // bytes.
    response.contentType = "text/plain; charset=utf-8";
    response.body = text;
    writeResponse(output, response,
                  {.persistence = Persistence::close, .headRequest = headRequest, .location = {}});
}

void writeContinue(std::string& output) {
    // The second CRLF is the empty line that ends this interim header; the final response follows
    // separately.
    output.append(statusLine(100)).append("\r\n");
}

} // namespace http
