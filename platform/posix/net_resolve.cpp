// POSIX backend: name resolution in the Windows layout. A dotted IPv4 name
// with one socket type is answered here without the system's resolver;
// everything else is the resolver's answer, copied into lists that
// Os::freeaddrinfo frees.
#include "platform/posix/net_internal.h"
#include "platform/addrinfo_list.h"
#include "platform/posix/errors.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>

namespace Os {

using namespace PosixNet;

namespace {

// A dotted-decimal IPv4 address: four parts of 0 to 255 without leading
// zeros (which the system reads as octal). In network order.
bool ParseDottedQuad(const char* text, std::uint32_t& address) noexcept {
  std::uint32_t host = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9')) return false;
    unsigned value = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 255) return false;
    host = host << 8 | value;
  }
  if (*p != '\0') return false;
  address = htonl(host);
  return true;
}

// A decimal port of up to five digits, or none.
bool ParsePort(const char* service, WORD& port) noexcept {
  port = 0;
  if (service == nullptr) return true;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = service; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 5) return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits == 0 || value > 0xFFFF) return false;
  port = htons(static_cast<std::uint16_t>(value));
  return true;
}

// The one entry the system's resolver gives for a dotted IPv4 address with
// one socket type and its protocol, built without asking it: 0 with the
// list, WSA_NOT_ENOUGH_MEMORY, or -1 where the resolver has to answer.
int NumericIPv4(const char* node, const char* service, const addrinfo& hints, ADDRINFOA** result) noexcept {
  constexpr int kPlainFlags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  const bool onePair = (hints.ai_socktype == SOCK_DGRAM && hints.ai_protocol == IPPROTO_UDP) ||
                       (hints.ai_socktype == SOCK_STREAM && hints.ai_protocol == IPPROTO_TCP);
  if (node == nullptr || !onePair || (hints.ai_flags & ~kPlainFlags) != 0 ||
      (hints.ai_family != AF_INET && hints.ai_family != AF_UNSPEC)) {
    return -1;
  }
  SOCKADDR_IN in{};
  WORD port = 0;
  if (!ParseDottedQuad(node, in.sin_address) || !ParsePort(service, port)) return -1;
  in.sin_family = WS_AF_INET;
  in.sin_port = port;
  *result = AddrInfoList::NewEntry(0, WS_AF_INET, hints.ai_socktype, hints.ai_protocol, &in, sizeof in, nullptr);
  const DWORD error = *result != nullptr ? 0 : WSA_NOT_ENOUGH_MEMORY;
  SetLastError(error);
  return static_cast<int>(error);
}

}  // namespace

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getaddrinfo)) return AddrInfoList::FromInjection(*f, result);
  if (result == nullptr) {
    SetLastError(WSAEFAULT);
    return WSAEFAULT;
  }
  *result = nullptr;
  addrinfo sysHints{};
  if (hints != nullptr) {
    bool known = false;
    sysHints.ai_family = FromFamily(hints->ai_family, known);
    if (!known) {
      SetLastError(WSAEAFNOSUPPORT);
      return WSAEAFNOSUPPORT;
    }
    if (!TranslateAddrInfoFlags(hints->ai_flags, sysHints.ai_flags)) {
      SetLastError(WSAEINVAL);
      return WSAEINVAL;
    }
    sysHints.ai_socktype = hints->ai_socktype;
    sysHints.ai_protocol = hints->ai_protocol;
  }
  if (hints != nullptr) {
    const int fast = NumericIPv4(node, service, sysHints, result);
    if (fast >= 0) return fast;
  }
  PosixOwned::SystemAddrInfo list;
  const int code = ::getaddrinfo(node, service, hints != nullptr ? &sysHints : nullptr, list.Out());
  if (code != 0) {
    const DWORD error = PosixErrors::FromAddrInfoError(code, errno);
    SetLastError(error);
    return static_cast<int>(error);
  }
  PosixOwned::AddrInfoChain ours;
  for (const addrinfo* p = list.Get(); p != nullptr; p = p->ai_next) {
    SOCKADDR_STORAGE address;
    const std::size_t length = p->ai_addr != nullptr ? FromSystem(p->ai_addr, address) : 0;
    if (length == 0) continue;  // a family we do not carry
    ADDRINFOA* entry = AddrInfoList::NewEntry(0, ToFamily(p->ai_family), p->ai_socktype, p->ai_protocol,
                                              &address, length, p->ai_canonname);
    if (entry == nullptr) {
      SetLastError(WSA_NOT_ENOUGH_MEMORY);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    ours.Append(entry);
  }
  if (ours.Empty()) {
    SetLastError(WSANO_DATA);
    return WSANO_DATA;
  }
  *result = ours.Release();
  SetLastError(0);
  return 0;
}

void freeaddrinfo(ADDRINFOA* list) noexcept { AddrInfoList::Free(list); }

int getnameinfo(const SOCKADDR* address, int length, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getnameinfo)) return Seam::Fail<int>(*f);
  sockaddr_storage sys;
  socklen_t sysLength = 0;
  int sysFlags = 0;
  if (!ToSystem(address, length, sys, sysLength)) return static_cast<int>(GetLastError());
  if (!TranslateNameInfoFlags(flags, sysFlags)) {
    SetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  const int code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sys), sysLength, host, hostLength, service,
                                 serviceLength, sysFlags);
  const DWORD error = PosixErrors::FromAddrInfoError(code, errno);
  SetLastError(error);
  return static_cast<int>(error);
}

}  // namespace Os
