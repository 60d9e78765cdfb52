#include "http/request_stream.hpp"

#include "http/fast_header.hpp"
#include "http/header_rules.hpp"
#include "http/request_parser.hpp"
#include "http/write.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <initializer_list>
#include <new>

namespace bhttp = boost::beast::http;

namespace http {

namespace {

// A method or target saved for a body keeps its allocation for the next request's when
// it is short (a typical method or path: not worth an allocation per request with a
// body); a long one, up to maxHeaderBytes, is released rather than held by an idle
// connection.
constexpr std::size_t savedReusedUpTo = 64;

} // namespace

RequestStream::RequestStream(RouteTable routes, Parsing parsing)
    : routes_(routes), fastPath_(parsing == Parsing::fast) {}

RequestStream::~RequestStream() {
    endRequest();
}

RequestParser& RequestStream::parser() {
    return *std::launder(reinterpret_cast<RequestParser*>(parserRoom_));
}

const RequestParser& RequestStream::parser() const {
    return *std::launder(reinterpret_cast<const RequestParser*>(parserRoom_));
}

void RequestStream::startRequest() {
    static_assert(sizeof(RequestParser) <= parserBytes && alignof(RequestParser) <= 8,
                  "the parser outgrew the room the stream keeps for it");
    new (parserRoom_) RequestParser();
    unit_ = {};
    parsing_ = true;
}

bool RequestStream::inBody() const {
    return parsing_ && parser().is_header_done();
}

// Once its header is in, the request's own method; before, what the bytes so far say.
HeadRequest RequestStream::headRequestSoFar(std::string_view rest) const {
    bool head =
        parsing_ && parser().is_header_done() ? savedMethod_ == "HEAD" : rest.starts_with("HEAD ");
    return head ? HeadRequest::yes : HeadRequest::no;
}

void RequestStream::refuse(Status refusal, std::string_view soFar, std::string& output) {
    refuse(refusal, headRequestSoFar(soFar), output);
}

void RequestStream::refuse(Status refusal, HeadRequest headRequest, std::string& output) {
    writeRefusal(output, refusal, headRequest);
    endRequest();
    finished_ = refused_ = true;
}

// Back to the boundary after a response, to read the requests after it again: the
// responses to them were dropped unsent.
void RequestStream::rewind() {
    endRequest();
    finished_ = refused_ = continueOwed_ = false;
}

Cut RequestStream::cutAt(std::size_t sent, const std::vector<Boundary>& boundaries) {
    std::size_t responses = 1; // up to the one the client took part of
    while (responses < boundaries.size() && boundaries[responses - 1].output < sent)
        ++responses;
    if (responses == boundaries.size()) return {boundaries.back().output, std::nullopt};
    rewind();
    return {boundaries[responses - 1].output, boundaries[responses - 1].input};
}

void RequestStream::respond(std::string& output, const Said& said) {
    auto [method, target, version, keepAlive] = said;
    HeadRequest headRequest = method == "HEAD" ? HeadRequest::yes : HeadRequest::no;
    if (!keepAlive) finished_ = true;
    // "OPTIONS *" asks about the server as a whole (RFC 9110 section 9.3.7), and proxies
    // pass it on as it is. Every method is served alike, so there is nothing to say but
    // that the server is there. Every other use of "*" is no target.
    Destination destination = method == "OPTIONS" && target == "*"
                                  ? Destination{Status::ok, nullptr, {}}
                                  : route(routes_, target);
    if (isRefusal(destination.status)) return refuse(destination.status, headRequest, output);
    Persistence persistence = !keepAlive      ? Persistence::close
                              : version == 10 ? Persistence::keepAliveHttp10
                                              : Persistence::keepAlive;

    Response response;
    if (destination.handler) {
        Request request{method, target, version};
        destination.handler(response, request);
    } else {
        response.status = destination.status;
    }
    Envelope envelope{
        .persistence = persistence, .headRequest = headRequest, .location = destination.location};
    // A response larger than its room goes out as a 500 in its place.
    if (!writeResponse(output, response, envelope)) [[unlikely]]
        refuse(Status::responseTooLarge, headRequest, output);
}

void RequestStream::endRequest() {
    if (parsing_) parser().~RequestParser();
    parsing_ = false;
    // An idle connection costs the same whatever its last request carried: what was
    // saved for a body is given back once it is long (up to the 8 KiB header limit), and
    // kept for the next request when it fits a typical method or path.
    for (std::string* saved : {&savedMethod_, &savedTarget_})
        if (saved->capacity() > savedReusedUpTo) std::string().swap(*saved);
}

// The next piece of a body: what has come of a body with a length, of a chunk's data
// what is left of it, or the next chunk unit.
Unit RequestStream::bodyUnit(std::string_view rest) {
    if (!parser().chunked()) return {std::nullopt, rest.size()};
    if (parser().inChunkData())
        return {std::nullopt, std::min<std::size_t>(rest.size(), parser().chunkLeft())};
    return unit_.chunk(rest, parser().afterChunkData());
}

Fed RequestStream::feed(std::string_view input, std::string& output,
                        std::vector<Boundary>* boundaries) {
    std::size_t used = 0;
    while (!finished_ && output.size() < outputHighWater) {
        std::string_view rest = input.substr(used);
        if (!parsing_) {
            // Empty lines before a request line are to be ignored, not responded to.
            while (rest.starts_with("\r\n")) {
                rest.remove_prefix(2);
                used += 2;
            }
            // A lone CR may be the start of one more such line: wait for its LF.
            if (rest.empty() || rest == "\r") break;
            Said said{};
            if (std::size_t length = fastPath_ ? fastHeader(rest, said) : 0) {
                respond(output, said);
                used += length;
                if (boundaries) boundaries->push_back({output.size(), used});
                continue;
            }
            startRequest();
        }
        RequestParser& parser = this->parser();
        bool headerSeen = parser.is_header_done();
        HeadRequest headRequest = headRequestSoFar(rest);
        // What Beast is handed: the header alone, then the body, and of a chunked body
        // one unit at a time, each line checked before Beast reads it.
        Unit next = headerSeen ? bodyUnit(rest) : unit_.header(rest);
        if (next.refusal) {
            refuse(*next.refusal, headRequest, output);
            break;
        }
        if (next.length == 0) break; // not complete yet, or nothing has come
        std::string_view piece = rest.substr(0, next.length);

        boost::beast::error_code ec;
        std::size_t consumed = parser.put(boost::asio::buffer(piece.data(), piece.size()), ec);
        used += consumed;
        bool starved = ec == bhttp::error::need_more;
        // The complete header, or a complete chunk unit, was there: if Beast still wants
        // more, it is malformed (a request line cut short, a chunk extension whose quote
        // never closes), and more bytes would only change its mind.
        if (starved && (!parser.is_header_done() || (next.exact && consumed < piece.size())))
            ec = bhttp::error::bad_line_ending;
        if (ec && ec != bhttp::error::need_more) {
            refuse(parser.refusal.value_or(ec == bhttp::error::body_limit ? Status::contentTooLarge
                                                                          : Status::badRequest),
                   headRequest, output);
            break;
        }
        if (parser.is_done()) {
            // Responded to once the complete request is in, so that a body that turns out
            // bad still gets its 4xx, however the bytes arrived.
            bool keepAlive = parser.keep_alive() && !parser.connectionClose;
            respond(output, {headerSeen ? savedMethod_ : parser.method,
                             headerSeen ? savedTarget_ : parser.target, parser.version, keepAlive});
            endRequest();
            if (boundaries) boundaries->push_back({output.size(), used});
        } else if (!headerSeen && parser.is_header_done()) {
            // The body comes in later reads, after the bytes the views point into.
            savedMethod_.assign(parser.method);
            savedTarget_.assign(parser.target);
            // RFC 9110 section 15.2: no 1xx to an HTTP/1.0 client; every HTTP/1.1
            // client that waits for it gets it, whether or not it keeps the connection.
            continueOwed_ = parser.expectContinue && parser.version == 11;
        }
        // Beast has taken all of the piece and wants the next one.
        if (starved && (consumed < piece.size() || piece.size() == rest.size())) break;
    }
    // Asked for only where the body did not come along with the header.
    if (continueOwed_ && inBody() && !finished_) writeContinue(output);
    continueOwed_ = false;
    // A refusal, or a 100, ends the output after the last complete response.
    if (boundaries && output.size() > (boundaries->empty() ? 0 : boundaries->back().output))
        boundaries->push_back({output.size(), used});
    Stop stop = finished_                          ? Stop::finished
                : output.size() >= outputHighWater ? Stop::highWater
                                                   : Stop::wantsMore;
    return {used, stop};
}

} // namespace http
