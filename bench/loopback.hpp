#pragma once

// What the benchmark's own clients and the floor share: they talk to loopback only, and
// the clients hold thousands of connections at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstdint>

// The soft limit on descriptors raised to the hard one: one a connection.
inline void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
