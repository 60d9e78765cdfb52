#pragma once

#include "server/socket_buffers.hpp"

#include <atomic>
#include <cstddef>
#include <string>

// What all connections of the process hold for their clients between events, counted
// for the ceiling: the heap their input and output strings take, and what the kernel
// holds for each connection whose client is behind. One count for the whole process, so
// that the ceiling is one too: no worker has a part that clients could aim at by
// choosing which worker their connections land on. Inline: a request that holds nothing
// between events pays one test for it, not a call.

namespace server {

inline std::atomic<std::size_t> heldInProcessBytes{0};

inline void countHeld(std::size_t bytes) {
    if (bytes != 0) heldInProcessBytes.fetch_add(bytes, std::memory_order_relaxed);
}

inline void uncountHeld(std::size_t bytes) {
    if (bytes != 0) heldInProcessBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// In bytes of memory: what the workers together hold under the ceiling.
inline std::size_t heldInProcess() {
    return heldInProcessBytes.load(std::memory_order_relaxed);
}

// What the kernel holds for a connection is counted while its client is behind: from
// the moment it keeps untaken output, or is idle with responses in the kernel's send
// queue, until it has caught up. Called as a connection falls behind, and as it
// catches up (or closes).
inline void countBehind(bool behind) {
    if (behind)
        countHeld(behindKernelBytes);
    else
        uncountHeld(behindKernelBytes);
}

// What a string holds on the heap: a short one lives inside the object, up to the
// capacity of an empty one. Found once at start, not on every call.
inline const std::size_t insideString = std::string().capacity();

inline std::size_t heapBytes(const std::string& s) {
    return s.capacity() > insideString ? s.capacity() : 0;
}

} // namespace server
