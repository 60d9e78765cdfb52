#pragma once

// One connection's request handling without a socket: bytes in, in pieces, as reads
// would deliver them; responses out.

#include "http/request_stream.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

struct Conversation {
    std::string output;
    bool finished = false;
    std::size_t unused = 0; // bytes left over at the end
};

// Hands input to a fresh stream cut at the given offsets (ascending), and hands back
// what it leaves each time, as a connection does, also after it stops at the high-water
// mark.
inline Conversation converse(http::RouteTable routes, std::string_view input,
                             const std::vector<std::size_t>& cuts = {}) {
    http::RequestStream stream(routes);
    Conversation result;
    std::string held;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        held.append(input.substr(from, end - from));
        from = end;
        for (;;) {
            std::string out;
            std::size_t used = stream.feed(held, out);
            if (used > held.size()) std::abort();
            held.erase(0, used);
            result.output += out;
            if (out.size() < http::outputHighWater || stream.finished()) break;
        }
        if (stream.finished()) break;
    }
    result.finished = stream.finished();
    result.unused = held.size();
    return result;
}
