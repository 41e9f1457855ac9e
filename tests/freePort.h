// Loopback helpers of the network tests.
//
// FreePort: a UDP port that nothing uses now, for the network tests: the kernel picks it (bind to
// port 0) on IPv6 and IPv4 alike, and it is free again when this returns. Another process may take
// it in between; on a shared machine that is rare, and the test then fails to bind, loudly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>

inline int FreePort() {
    const int s = socket(AF_INET6, SOCK_DGRAM, 0);
    const int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin6_port);
}

// A UDP socket connected to the port on 127.0.0.1, for a test's sender.
inline int LoopbackSender(int port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}
