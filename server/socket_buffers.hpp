#pragma once

#include <cstddef>

// What the kernel holds for one connection, bounded. On cgroup v2 (most container hosts)
// the kernel charges a socket's buffers to the service's own memory limit, so these
// figures belong to the service's memory as much as its own strings do; on any host they
// are the service's share of the host's TCP memory.

namespace server {

// The receive buffer, set on the listening socket and inherited by every connection.
// A connection whose client is behind on its responses reads no more, so what that
// client pipelines meanwhile waits here: left to itself the kernel starts it at 128 KiB
// and lets autotuning grow it. 16 KiB (the kernel counts 32 KiB) holds dozens of
// requests and the largest header twice over; bodies, which the service throws away,
// come at this window per round trip.
inline constexpr int receiveBufferBytes = 16 * 1024;

// The send buffer: room for a batch of responses up to the high water, the largest
// single response and more, several round trips of them on a LAN. The kernel doubles
// it for its own bookkeeping, so a connection holds at most 256 KiB there; left to
// itself it would grow to 4 MiB (net.ipv4.tcp_wmem).
inline constexpr int sendBufferBytes = 128 * 1024;

// Of the send buffer, what may wait unsent (TCP_NOTSENT_LOWAT): what the client has not
// made room for. In flight, data is bounded by the client's window and acknowledged
// as it arrives; unsent, it is what a client that stopped reading makes the kernel
// hold. Past it, a send takes no more (at most one more packet's worth, up to 64 KiB
// with segmentation offload, or half the client's largest window if less), and the
// connection is behind. A batch of small responses, or a page, fits; a larger batch
// goes out in more than one send when the link is slower than the service.
inline constexpr int unsentBytes = 16 * 1024;

// What the kernel holds for a connection whose client is behind, as the ceiling counts
// it beside what the connection holds itself: the receive buffer full of
// pipelined requests (the kernel counts 32 KiB), the unsent bytes and about as much
// again in the packet that crosses the mark. Measured for a client that stopped reading:
// 49 KB with a 4 KiB receive buffer, 61 KB with the default one. Counted, it bounds how
// many connections may be behind at once (1,024 under 64 MiB), which no count of held
// bytes does for small responses; and so what their kernel buffers cost the host,
// and the service where the kernel charges them to its memory limit.
inline constexpr std::size_t behindKernelBytes = 2 * receiveBufferBytes + 2 * unsentBytes;

} // namespace server
