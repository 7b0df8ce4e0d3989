// What the server and the probe both need around their POSIX sockets: an
// Endpoint as a sockaddr_in and back, and a monotonic clock in milliseconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cstdint>

#include "tools/stun-codec/stun_kit.h"

namespace StunKit {

inline sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

inline Endpoint FromSockaddr(const sockaddr_in& sa) { return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

inline std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace StunKit
