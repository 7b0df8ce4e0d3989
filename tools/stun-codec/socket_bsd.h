// What BSD sockets and Winsock 2 spell alike, for the two backends of the
// tools' socket layer (socket_posix.cpp, socket_win32.cpp) and nothing else:
// address conversion, bind, connect, the local address and name lookup, over
// the backend's own socket handle.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

#include "tools/stun-codec/stun_kit.h"

namespace StunKit {
namespace Bsd {

inline sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

inline Endpoint FromSockaddr(const sockaddr_in& sa) { return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

template <class Handle>
bool Bind(Handle s, const Endpoint& local) {
  const sockaddr_in sa = ToSockaddr(local);
  return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

template <class Handle>
bool Connect(Handle s, const Endpoint& peer) {
  const sockaddr_in sa = ToSockaddr(peer);
  return connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

template <class Handle>
bool LocalEndpointOf(Handle s, Endpoint& local) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
  local = FromSockaddr(sa);
  return true;
}

template <class Handle>
bool SendTo(Handle s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to) {
  const sockaddr_in sa = ToSockaddr(to);
  return sendto(s, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0,
                reinterpret_cast<const sockaddr*>(&sa), sizeof sa) >= 0;
}

inline bool ParseAddress(const std::string& text, std::uint32_t& address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// getaddrinfo's first IPv4 address of a name; its result code otherwise.
inline int FirstAddress(const std::string& host, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return rc;
  if (list == nullptr) return EAI_NONAME;
  address = ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return 0;
}

}  // namespace Bsd
}  // namespace StunKit
