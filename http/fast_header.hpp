#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The one-pass read of the plain requests nearly every client sends: HTTP/1.1, no body,
// Host and a plain Connection the only fields that count. Everything else goes to the
// full path (header rules, then Beast), which says the same of whatever this takes.

namespace http {

// What a request's header said that its response depends on.
struct Said {
    std::string_view method;
    std::string_view target;
    std::uint8_t version; // 10 or 11
    bool keepAlive;
};

// The length of the complete header at the front of rest, with what it said, or 0 for
// the full path (a header of another shape, or one not complete yet).
std::size_t fastHeader(std::string_view rest, Said& said);

} // namespace http
