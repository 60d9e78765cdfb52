// CPU time of reading one header fed whole against the same header fed one byte per
// event, as a connection hands a trickling client's bytes to its stream: what came so far
// handed in again, with one byte more each time. Headers of 1, 2, 4 and 8 KB (the limit);
// the ratio trickled/whole should stay at a few times, whatever the size: each byte of a
// trickled header is looked at once, not once per event.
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
            std::fprintf(stderr, "the header of %zu bytes was not answered\n", header.size());
            std::exit(1);
        }
        times.push_back((cpuSeconds() - start) * 1e6);
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[rounds / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::printf("%8s %14s %14s %14s %10s\n", "header", "whole µs", "whole, full µs", "trickled µs",
                "trickled/whole");
    for (std::size_t bytes : {1024, 2048, 4096, int(http::maxHeaderBytes)}) {
        std::string header = headerOf(bytes);
        double whole = microseconds(header, false, http::Parsing::fast, rounds);
        double full = microseconds(header, false, http::Parsing::full, rounds);
        double trickled = microseconds(header, true, http::Parsing::fast, rounds);
        std::printf("%7zuB %10.1f %16.1f %13.1f %16.1f %21.1f\n", header.size(), whole, full,
                    trickled, trickled / whole, trickled / full);
    }
}
