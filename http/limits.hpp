#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace http {

// What one request may bring, in bytes.
inline constexpr std::size_t maxHeaderBytes = 8 * 1024;    // request line and header fields
inline constexpr std::uint64_t maxBodyBytes = 1024 * 1024; // read and discarded
// A chunk-size line with its extensions: far more than any client sends, small enough
// that an unfinished one costs little while its body deadline runs.
inline constexpr std::size_t maxChunkLineBytes = 4 * 1024;

// The parser counts a body in 32 bits.
static_assert(maxBodyBytes <= std::numeric_limits<std::uint32_t>::max());

// Past this much output from one feed, stop responding and let the client read first.
inline constexpr std::size_t outputHighWater = 64 * 1024;

// The room one response has in the output, header and body together: what a reader
// keeps above the high water, for the response that crosses it. Above the service's
// own, the page and the longest redirect (a unit test holds them to it); a response
// that does not fit is answered with a 500 in its place, and the connection closes
// after it.
inline constexpr std::size_t maxResponseBytes = 32 * 1024;

// The most input a feed leaves unused when it wants more bytes, to be carried and
// handed in again in front of them: an unfinished header, or the CRLF after a chunk's data with
// an unfinished chunk line, or the last chunk line with an unfinished trailer section
// (each one bounded). A reader keeps this much room in front of each read.
inline constexpr std::size_t maxCarriedInput =
    std::max(maxHeaderBytes, 2 + maxChunkLineBytes + 2 + maxHeaderBytes);

} // namespace http
