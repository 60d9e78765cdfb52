// CPU time of reading one request fed whole against the same request fed one byte per
// event, as a connection hands a trickling client's bytes to its stream: what came so far
// handed in again, with one byte more each time. Headers of 1, 2, 4 and 8 KB (the limit),
// and a chunked body's longest chunk line and trailer section; the ratio trickled/whole
// should stay the same whatever the size: each byte of a trickled request is looked at
// once, not once per event.
//
//   trickled-header [rounds=200]

#include "http/limits.hpp"
#include "http/request_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

void emptyHandler(http::Response& response, const http::Request&) {
    response.contentType = "text/plain; charset=utf-8";
}

const http::Route routes[] = {{"/", emptyHandler}};

// A plain GET of `bytes` bytes in all: fields of some 60 bytes each, as browsers send.
std::string headerOf(std::size_t bytes) {
    std::string header = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n";
    for (int i = 0; header.size() + 63 + 13 <= bytes; ++i)
        header += "X-Field-" + std::to_string(i) + ": " + std::string(48, 'v') + "\r\n";
    header += "X-Last: " + std::string(bytes - header.size() - 12, 'v') + "\r\n\r\n";
    return header;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One header, whole or byte by byte; false if it was not answered with one 200.
bool readOnce(const std::string& header, bool trickled, http::Parsing parsing) {
    http::RequestStream stream(routes, parsing);
    std::string out;
    if (!trickled) {
        stream.feed(header, out);
    } else {
        std::string carried;
        for (char byte : header) {
            carried += byte;
            http::Fed fed = stream.feed(carried, out);
            carried.erase(0, fed.used);
        }
    }
    return out.starts_with("HTTP/1.1 200 ") && out.find("HTTP/1.1", 1) == std::string::npos;
}

// The median over rounds of one header's CPU time, in microseconds.
double microseconds(const std::string& header, bool trickled, http::Parsing parsing, int rounds) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        double start = cpuSeconds();
        if (!readOnce(header, trickled, parsing)) {
            std::fprintf(stderr, "a request of %zu bytes was not answered\n", header.size());
            std::exit(1);
        }
        times.push_back((cpuSeconds() - start) * 1e6);
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[rounds / 2];
}

// A chunked POST: a chunk line of `lineBytes` (its size padded with zeros) and one byte
// of data, then the last chunk with a trailer section of `trailerBytes`.
std::string chunkedOf(std::size_t lineBytes, std::size_t trailerBytes) {
    std::string request =
        "POST / HTTP/1.1\r\nHost: localhost:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
    request += std::string(lineBytes - 1, '0') + "1\r\nx\r\n0\r\n";
    std::string trailer;
    for (int i = 0; trailer.size() + 63 + 2 <= trailerBytes; ++i)
        trailer += "X-Field-" + std::to_string(i) + ": " + std::string(48, 'v') + "\r\n";
    return request + trailer + "\r\n";
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // Whole, a plain header takes the fast path; trickled, it cannot (it is never whole
    // before its last byte), so the full path's time whole is the like for like.
    std::printf("%-28s %10s %14s %12s %15s %20s\n", "request", "whole µs", "whole full µs",
                "trickled µs", "trickled/whole", "trickled/whole full");
    struct Case {
        std::string name;
        std::string request;
    };
    std::vector<Case> cases;
    for (std::size_t bytes : {1024, 2048, 4096, int(http::maxHeaderBytes)})
        cases.push_back({"header of " + std::to_string(bytes) + " B", headerOf(bytes)});
    cases.push_back({"chunk line of 4096 B", chunkedOf(http::maxChunkLineBytes, 0)});
    cases.push_back({"trailer section of 8 KB", chunkedOf(1, http::maxHeaderBytes - 2)});
    for (const Case& c : cases) {
        double whole = microseconds(c.request, false, http::Parsing::fast, rounds);
        double full = microseconds(c.request, false, http::Parsing::full, rounds);
        double trickled = microseconds(c.request, true, http::Parsing::fast, rounds);
        std::printf("%-28s %10.1f %14.1f %12.1f %15.1f %20.1f\n", c.name.c_str(), whole, full,
                    trickled, trickled / whole, trickled / full);
    }
}
