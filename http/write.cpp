#include "http/write.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace http {

namespace {

// The date of this second, and the second it is of.
struct Date {
    std::time_t second;
    std::string_view text;
};

Date currentDate() {
    thread_local std::time_t formatted = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != formatted) {
        std::tm utc{};
        (void)gmtime_r(&now, &utc); // fails only for years past 2^31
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
    return {now, {text, length}};
}

} // namespace

std::string_view httpDate() {
    return currentDate().text;
}

namespace {

// Status line, Date and the fields, up to the empty line that ends the header.
void appendHeader(std::string& output, const Response& response, const Envelope& envelope,
                  std::string_view date) {
    output.append(statusRow(response.status).line);
    output.append("Date: ").append(date).append("\r\n");
    if (!response.contentType.empty())
        output.append("Content-Type: ").append(response.contentType).append("\r\n");
    if (!response.cacheControl.empty())
        output.append("Cache-Control: ").append(response.cacheControl).append("\r\n");
    if (!response.contentSecurityPolicy.empty()) {
        output.append("Content-Security-Policy: ").append(response.contentSecurityPolicy);
        output.append("\r\nX-Frame-Options: DENY\r\n");
    }
    // On every response: the declared type is the type (a browser must not sniff a
    // password into something it runs), and no address of ours travels on.
    output.append("X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n");
    if (!envelope.location.empty())
        output.append("Location: ").append(envelope.location).append("\r\n");
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
    output.append("Content-Length: ").append(digits, end).append("\r\n");
    switch (envelope.persistence) {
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
}

// The last header a thread wrote, with everything it was made of. Clients mostly ask
// for the same thing again and again, and within a second the header is the same but
// for the body, which is not part of it: one compare of what it is made of, and one
// copy, instead of building it. No redirect is kept (its Location is the client's).
struct HeaderMemo {
    bool valid = false; // false while it is being rebuilt, should that throw
    Status status = Status::ok;
    Persistence persistence = Persistence::keepAlive;
    std::size_t length = 0;
    std::time_t second = -1; // of its Date
    std::string contentType, cacheControl, contentSecurityPolicy;
    std::string header;

    bool holds(const Response& response, const Envelope& envelope, const Date& now) const {
        return valid && second == now.second && status == response.status &&
               persistence == envelope.persistence && length == response.body.size() &&
               same(contentType, response.contentType) &&
               same(cacheControl, response.cacheControl) &&
               same(contentSecurityPolicy, response.contentSecurityPolicy);
    }

    // Compared on every response: the sizes, then one memcmp, with no call between.
    static bool same(const std::string& kept, std::string_view given) {
        return kept.size() == given.size() &&
               (given.empty() || std::memcmp(kept.data(), given.data(), given.size()) == 0);
    }

    void rebuild(const Response& response, const Envelope& envelope, const Date& now) {
        valid = false;
        header.clear();
        appendHeader(header, response, envelope, now.text);
        status = response.status;
        persistence = envelope.persistence;
        length = response.body.size();
        second = now.second;
        contentType.assign(response.contentType);
        cacheControl.assign(response.cacheControl);
        contentSecurityPolicy.assign(response.contentSecurityPolicy);
        valid = true;
    }
};

} // namespace

bool writeResponse(std::string& output, const Response& response, const Envelope& envelope) {
    Date date = currentDate();
    // The header is made apart from the output, so that a response that will not fit
    // leaves nothing there.
    const std::string* header;
    if (envelope.location.empty()) {
        thread_local HeaderMemo memo;
        if (!memo.holds(response, envelope, date)) memo.rebuild(response, envelope, date);
        header = &memo.header;
    } else {
        thread_local std::string redirect;
        redirect.clear();
        appendHeader(redirect, response, envelope, date.text);
        header = &redirect;
    }
    if (header->size() + response.body.size() > maxResponseBytes) [[unlikely]]
        return false;
    output.append(*header);
    if (envelope.headRequest == HeadRequest::no) output.append(response.body);
    return true;
}

void writeRefusal(std::string& output, Status refusal, HeadRequest headRequest) {
    // Only a refusal has a text, and a response without one would go out empty with the
    // connection closed after it: a fault of this program, never of a client.
    if (!isRefusal(refusal)) [[unlikely]]
        std::abort();
    Response response;
    response.status = refusal;
    response.contentType = "text/plain; charset=utf-8";
    response.body = statusRow(refusal).text;
    // Its texts are short: it always fits.
    (void)writeResponse(
        output, response,
        {.persistence = Persistence::close, .headRequest = headRequest, .location = {}});
}

void writeContinue(std::string& output) {
    output.append(statusRow(Status::continue_).line).append("\r\n");
}

} // namespace http
