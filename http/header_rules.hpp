#pragma once

#include "http/limits.hpp"
#include "http/status.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

// The rules a header, and each unit of a chunked body, is judged by before Beast reads
// it: the bytes that could be read two ways, the lines one line decides, the limits.
// Judged as the bytes arrive, so that a request is refused as soon as the bytes that
// decide it are in, whatever way they were cut.

namespace http {

// RFC 9110 section 5.6.2: the characters of a method or a field name.
constexpr bool tokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What Beast is handed next, once all its bytes have come: the header, or a unit of a
// chunked body. Each is judged as its bytes arrive, before Beast reads it.
struct Unit {
    std::optional<Status> refusal;
    std::size_t length = 0; // 0 while it is not complete
    bool exact = false;     // Beast must take all of it: a chunk unit
};

// The header at the front of rest: its length once it is complete, a refusal as soon
// as a complete line (or the limit) decides one, or neither while more may come.
Unit headerUnit(std::string_view rest);

// The next unit of a chunked body at the front of rest, when Beast stands before a
// chunk line; afterChunkData: a chunk's data came before it, and its CRLF comes first.
Unit chunkUnit(std::string_view rest, bool afterChunkData);

} // namespace http
