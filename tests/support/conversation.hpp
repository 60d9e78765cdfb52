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
    std::size_t carried = 0; // bytes left unused at the end
};

// Hands input to a fresh stream cut at the given offsets (ascending), and hands back
// what it leaves each time, as a connection does, also after it stops at the high-water
// mark.
inline Conversation converse(http::RouteTable routes, std::string_view input,
                             const std::vector<std::size_t>& cuts = {},
                             http::Parsing parsing = http::Parsing::fast) {
    http::RequestStream stream(routes, parsing);
    Conversation result;
    std::string kept;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        kept.append(input.substr(from, end - from));
        from = end;
        http::Stop stop = http::Stop::highWater;
        while (stop == http::Stop::highWater) {
            std::string out;
            http::Fed fed = stream.feed(kept, out);
            // What a connection relies on: never more than it handed in, and never more
            // left than its room for carried input while the stream wants more.
            if (fed.used > kept.size()) std::abort();
            kept.erase(0, fed.used);
            if (fed.stop == http::Stop::wantsMore && kept.size() > http::maxCarriedInput)
                std::abort();
            result.output += out;
            stop = fed.stop;
        }
        if (stop == http::Stop::finished) break;
    }
    result.finished = stream.finished();
    result.carried = kept.size();
    return result;
}
