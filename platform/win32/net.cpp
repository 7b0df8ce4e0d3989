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

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEventSelect)) return Seam::Fail<int>(*f);
  return ::WSAEventSelect(s, event, networkEvents);
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEnumNetworkEvents)) return Seam::Fail<int>(*f);
  return ::WSAEnumNetworkEvents(s, event, reinterpret_cast<::WSANETWORKEVENTS*>(record));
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
