// Win32 backend: Windows Sockets, forwarded. getaddrinfo's list is copied into
// the platform layer's own entries so that Os::freeaddrinfo is the same on
// every target.
#include "platform/os_net.h"
#include "platform/addrinfo_list.h"
#include "platform/seam.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Os {

static_assert(sizeof(::sockaddr_in) == sizeof(SOCKADDR_IN) && sizeof(::sockaddr_in6) == sizeof(SOCKADDR_IN6) &&
                  sizeof(::sockaddr_storage) == sizeof(SOCKADDR_STORAGE),
              "socket address layouts");
static_assert(sizeof(::WSANETWORKEVENTS) == sizeof(WSANETWORKEVENTS), "network-events record");
static_assert(offsetof(::ADDRINFOA, ai_addrlen) == offsetof(ADDRINFOA, ai_addrlen) &&
                  offsetof(::ADDRINFOA, ai_canonname) == offsetof(ADDRINFOA, ai_canonname) &&
                  offsetof(::ADDRINFOA, ai_addr) == offsetof(ADDRINFOA, ai_addr) &&
                  offsetof(::ADDRINFOA, ai_next) == offsetof(ADDRINFOA, ai_next),
              "getaddrinfo record");

namespace {
const ::sockaddr* Sys(const SOCKADDR* address) { return reinterpret_cast<const ::sockaddr*>(address); }
::sockaddr* Sys(SOCKADDR* address) { return reinterpret_cast<::sockaddr*>(address); }
}  // namespace

int WSAStartup(WORD version) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAStartup)) return Seam::Fail<int>(*f);
  WSADATA data;
  return ::WSAStartup(version, &data);
}

int WSACleanup() noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSACleanup)) return Seam::Fail<int>(*f);
  return ::WSACleanup() == 0 ? 0 : static_cast<int>(::WSAGetLastError());
}

SOCKET socket(int family, int type, int protocol) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::socket)) return Seam::Fail<SOCKET>(*f);
  return ::socket(family, type, protocol);
}

int closesocket(SOCKET s) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::closesocket)) return Seam::Fail<int>(*f);
  return ::closesocket(s);
}

int bind(SOCKET s, const SOCKADDR* address, int length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::bind)) return Seam::Fail<int>(*f);
  return ::bind(s, Sys(address), length);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::sendto)) return Seam::Fail<int>(*f);
  return ::sendto(s, buffer, length, flags, Sys(to), toLength);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::recvfrom)) return Seam::Fail<int>(*f);
  return ::recvfrom(s, buffer, length, flags, Sys(from), fromLength);
}

int ioctlsocket(SOCKET s, LONG command, ULONG* argument) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ioctlsocket)) return Seam::Fail<int>(*f);
  return ::ioctlsocket(s, command, reinterpret_cast<u_long*>(argument));
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getsockopt)) return Seam::Fail<int>(*f);
  return ::getsockopt(s, level, name, value, length);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::setsockopt)) return Seam::Fail<int>(*f);
  return ::setsockopt(s, level, name, value, length);
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getsockname)) return Seam::Fail<int>(*f);
  return ::getsockname(s, Sys(address), length);
}

int getpeername(SOCKET s, SOCKADDR* address, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getpeername)) return Seam::Fail<int>(*f);
  return ::getpeername(s, Sys(address), length);
}

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEventSelect)) return Seam::Fail<int>(*f);
  return ::WSAEventSelect(s, event, networkEvents);
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEnumNetworkEvents)) return Seam::Fail<int>(*f);
  return ::WSAEnumNetworkEvents(s, event, reinterpret_cast<::WSANETWORKEVENTS*>(record));
}

namespace {
constexpr std::uint64_t kBound = 1u << 8;
}  // namespace

// A handle value reused by another socket shows another type or, where both
// are bound, another local address; a socket taken unbound is bound by its
// first send, so only its type can be compared.
BOOL GetSocketIdentity(SOCKET s, SOCKET_IDENTITY* identity) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetSocketIdentity)) return Seam::Fail<BOOL>(*f);
  if (identity == nullptr) {
    ::SetLastError(WSAEFAULT);
    return FALSE_;
  }
  int type = 0;
  int length = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) return FALSE_;
  identity->first = static_cast<std::uint32_t>(type) & 0xFF;
  identity->second = 0;
  ::sockaddr_storage local{};
  length = sizeof local;
  if (::getsockname(s, reinterpret_cast<::sockaddr*>(&local), &length) != 0) return TRUE_;  // not bound yet
  if (local.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const ::sockaddr_in&>(local);
    if (in.sin_port == 0) return TRUE_;
    identity->first |= kBound | std::uint64_t{AF_INET} << 16 | std::uint64_t{in.sin_port} << 32;
    identity->second = in.sin_addr.s_addr;
  } else if (local.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const ::sockaddr_in6&>(local);
    if (in6.sin6_port == 0) return TRUE_;
    identity->first |= kBound | std::uint64_t{AF_INET6} << 16 | std::uint64_t{in6.sin6_port} << 32;
    std::uint64_t folded = in6.sin6_scope_id;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in6.sin6_addr);
    for (int i = 0; i < 16; ++i) folded = folded * 131 + bytes[i];
    identity->second = folded;
  }
  return TRUE_;
}

bool SameSocket(const SOCKET_IDENTITY& before, const SOCKET_IDENTITY& now) noexcept {
  if ((before.first & kBound) == 0) return (before.first & 0xFF) == (now.first & 0xFF);
  return before.first == now.first && before.second == now.second;
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getaddrinfo)) return AddrInfoList::FromInjection(*f, result);
  if (result == nullptr) {
    ::WSASetLastError(WSAEFAULT);
    return WSAEFAULT;
  }
  *result = nullptr;
  ::ADDRINFOA* list = nullptr;
  const int code = ::getaddrinfo(node, service, reinterpret_cast<const ::ADDRINFOA*>(hints), &list);
  if (code != 0) {
    ::WSASetLastError(code);
    return code;
  }
  *result = AddrInfoList::Copy(reinterpret_cast<const ADDRINFOA*>(list));
  ::freeaddrinfo(list);
  const int error = *result != nullptr ? 0 : (list != nullptr ? WSA_NOT_ENOUGH_MEMORY : WSANO_DATA);
  ::WSASetLastError(error);
  return error;
}

void freeaddrinfo(ADDRINFOA* list) noexcept { AddrInfoList::Free(list); }

int getnameinfo(const SOCKADDR* address, int length, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getnameinfo)) return Seam::Fail<int>(*f);
  return ::getnameinfo(Sys(address), length, host, hostLength, service, serviceLength, flags);
}

}  // namespace Os
