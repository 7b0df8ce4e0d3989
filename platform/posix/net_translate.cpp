// POSIX backend: addresses, flags and socket options between the Windows
// numbering the layers above use (AF_INET6 = 23, the WS_ constants) and the
// system's.
#include "platform/posix/net_internal.h"

#include <cstring>
#include <netinet/in.h>

namespace Os::PosixNet {
namespace {

struct FlagPair {
  int ours;
  int system;
};

constexpr FlagPair kAddrInfoFlags[] = {
    {WS_AI_PASSIVE, AI_PASSIVE}, {WS_AI_CANONNAME, AI_CANONNAME}, {WS_AI_NUMERICHOST, AI_NUMERICHOST},
    {WS_AI_NUMERICSERV, AI_NUMERICSERV}, {WS_AI_ALL, AI_ALL}, {WS_AI_ADDRCONFIG, AI_ADDRCONFIG},
    {WS_AI_V4MAPPED, AI_V4MAPPED},
};

constexpr FlagPair kNameInfoFlags[] = {
    {WS_NI_NOFQDN, NI_NOFQDN}, {WS_NI_NUMERICHOST, NI_NUMERICHOST}, {WS_NI_NAMEREQD, NI_NAMEREQD},
    {WS_NI_NUMERICSERV, NI_NUMERICSERV}, {WS_NI_DGRAM, NI_DGRAM},
};

// Translated flags; false when one has no counterpart.
template <std::size_t N>
bool TranslateFlags(const FlagPair (&table)[N], int ours, int& system) noexcept {
  system = 0;
  for (const FlagPair& p : table) {
    if (ours & p.ours) {
      system |= p.system;
      ours &= ~p.ours;
    }
  }
  return ours == 0;
}

}  // namespace

// Our address (Windows layout) as the system's; false with the last error set.
bool ToSystem(const SOCKADDR* address, int length, sockaddr_storage& out, socklen_t& outLength) noexcept {
  std::memset(&out, 0, sizeof out);
  if (address == nullptr || length < static_cast<int>(sizeof(WORD))) {
    SetLastError(WSAEFAULT);
    return false;
  }
  if (address->sa_family == WS_AF_INET) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN))) {
      SetLastError(WSAEFAULT);
      return false;
    }
    SOCKADDR_IN in;
    std::memcpy(&in, address, sizeof in);
    auto& sys = reinterpret_cast<sockaddr_in&>(out);
    sys.sin_family = AF_INET;
    sys.sin_port = in.sin_port;
    sys.sin_addr.s_addr = in.sin_address;
    outLength = sizeof(sockaddr_in);
    return true;
  }
  if (address->sa_family == WS_AF_INET6) {
    if (length < static_cast<int>(sizeof(SOCKADDR_IN6))) {
      SetLastError(WSAEFAULT);
      return false;
    }
    SOCKADDR_IN6 in6;
    std::memcpy(&in6, address, sizeof in6);
    auto& sys = reinterpret_cast<sockaddr_in6&>(out);
    sys.sin6_family = AF_INET6;
    sys.sin6_port = in6.sin6_port;
    sys.sin6_flowinfo = in6.sin6_flowinfo;
    std::memcpy(&sys.sin6_addr, in6.sin6_address, 16);
    sys.sin6_scope_id = in6.sin6_scope_id;
    outLength = sizeof(sockaddr_in6);
    return true;
  }
  SetLastError(WSAEAFNOSUPPORT);
  return false;
}

// The system's address in our layout; the length needed, 0 for a family we
// do not carry.
std::size_t FromSystem(const sockaddr* address, SOCKADDR_STORAGE& out) noexcept {
  std::memset(&out, 0, sizeof out);
  if (address->sa_family == AF_INET) {
    const auto& sys = *reinterpret_cast<const sockaddr_in*>(address);
    SOCKADDR_IN in{};
    in.sin_family = WS_AF_INET;
    in.sin_port = sys.sin_port;
    in.sin_address = sys.sin_addr.s_addr;
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  if (address->sa_family == AF_INET6) {
    const auto& sys = *reinterpret_cast<const sockaddr_in6*>(address);
    SOCKADDR_IN6 in6{};
    in6.sin6_family = WS_AF_INET6;
    in6.sin6_port = sys.sin6_port;
    in6.sin6_flowinfo = sys.sin6_flowinfo;
    std::memcpy(in6.sin6_address, &sys.sin6_addr, 16);
    in6.sin6_scope_id = sys.sin6_scope_id;
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}

// Copies a system address out to a caller's buffer; WSAEFAULT when it is too
// small, as Windows reports it.
bool CopyOut(const sockaddr_storage& address, SOCKADDR* out, int* outLength) noexcept {
  if (out == nullptr) return true;
  if (outLength == nullptr) {
    SetLastError(WSAEFAULT);
    return false;
  }
  SOCKADDR_STORAGE ours;
  const std::size_t needed = FromSystem(reinterpret_cast<const sockaddr*>(&address), ours);
  if (needed == 0 || *outLength < static_cast<int>(needed)) {
    SetLastError(WSAEFAULT);
    return false;
  }
  std::memcpy(out, &ours, needed);
  *outLength = static_cast<int>(needed);
  return true;
}

int FromFamily(int family, bool& known) noexcept {
  known = true;
  switch (family) {
    case WS_AF_UNSPEC: return AF_UNSPEC;
    case WS_AF_INET: return AF_INET;
    case WS_AF_INET6: return AF_INET6;
    default: known = false; return -1;
  }
}

int ToFamily(int family) noexcept {
  return family == AF_INET ? WS_AF_INET : family == AF_INET6 ? WS_AF_INET6 : family;
}

bool TranslateAddrInfoFlags(int ours, int& system) noexcept { return TranslateFlags(kAddrInfoFlags, ours, system); }

bool TranslateNameInfoFlags(int ours, int& system) noexcept { return TranslateFlags(kNameInfoFlags, ours, system); }

// Socket options we carry, in their Windows numbering.
bool TranslateOption(int level, int name, int& sysLevel, int& sysName) noexcept {
  if (level == WS_IPPROTO_IPV6 && name == WS_IPV6_V6ONLY) {
    sysLevel = IPPROTO_IPV6;
    sysName = IPV6_V6ONLY;
    return true;
  }
  if (level != WS_SOL_SOCKET) return false;
  sysLevel = SOL_SOCKET;
  switch (name) {
    case WS_SO_REUSEADDR: sysName = SO_REUSEADDR; return true;
    case WS_SO_BROADCAST: sysName = SO_BROADCAST; return true;
    case WS_SO_SNDBUF: sysName = SO_SNDBUF; return true;
    case WS_SO_RCVBUF: sysName = SO_RCVBUF; return true;
    case WS_SO_ERROR: sysName = SO_ERROR; return true;
    case WS_SO_TYPE: sysName = SO_TYPE; return true;
    default: return false;
  }
}

bool TranslateReceiveFlags(int flags, int& sysFlags) noexcept {
  constexpr int kOob = 0x1, kPeek = 0x2;
  if (flags & ~(kOob | kPeek)) return false;
  sysFlags = ((flags & kOob) ? MSG_OOB : 0) | ((flags & kPeek) ? MSG_PEEK : 0);
  return true;
}

}  // namespace Os::PosixNet
