// POSIX backend: the Windows Sockets calls over BSD sockets. Addresses cross
// them in the Windows layout and errors leave them in Windows numbering
// (errors.cpp); the concerns they share have files of their own (see
// net_internal.h).
#include "platform/posix/net_internal.h"
#include "platform/posix/errors.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Os::PosixNet {

int Fail(int error) noexcept {
  SetLastError(PosixErrors::FromSocketErrno(error));
  return SOCKET_ERROR;
}

int FailWith(DWORD error) noexcept {
  SetLastError(error);
  return SOCKET_ERROR;
}

int SocketType(int s) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : 0;
}

bool IsSocket(int s) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0) return true;
  SetLastError(WSAENOTSOCK);
  return false;
}

// One call that changes O_NONBLOCK alone; the host's other status flags stay.
bool SetNonBlocking(int s, bool on) noexcept {
  int value = on ? 1 : 0;
  return ::ioctl(s, FIONBIO, &value) == 0;
}

}  // namespace Os::PosixNet

namespace Os {

using namespace PosixNet;
using PosixKernel::Guard;

int WSAStartup(WORD version) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAStartup)) return Seam::Fail<int>(*f);
  return 0;
}

int WSACleanup() noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSACleanup)) return Seam::Fail<int>(*f);
  return 0;
}

SOCKET socket(int family, int type, int protocol) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::socket)) return Seam::Fail<SOCKET>(*f);
  bool known = false;
  const int sysFamily = FromFamily(family, known);
  if (!known || family == WS_AF_UNSPEC) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  Forget();  // the number may be one that was closed behind our back
  const int s = ::socket(sysFamily, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    Fail(errno);
    return INVALID_SOCKET;
  }
  return s;
}

int closesocket(SOCKET s) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::closesocket)) return Seam::Fail<int>(*f);
  Forget();
  if (!IsSocket(s)) return SOCKET_ERROR;
  if (SocketWatch* watch = PosixKernel::FindWatch(s)) {
    Guard lock(watch->lock);
    if (watch->selected) Unselect(watch);
  }
  return ::close(s) == 0 || errno == EINTR ? 0 : Fail(errno);
}

int bind(SOCKET s, const SOCKADDR* address, int length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::bind)) return Seam::Fail<int>(*f);
  sockaddr_storage sys;
  socklen_t sysLength = 0;
  if (!ToSystem(address, length, sys, sysLength)) return SOCKET_ERROR;
  return ::bind(s, reinterpret_cast<const sockaddr*>(&sys), sysLength) == 0 ? 0 : Fail(errno);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::sendto)) return Seam::Fail<int>(*f);
  if (length < 0 || (buffer == nullptr && length > 0)) return FailWith(WSAEFAULT);
  constexpr int kOob = 0x1, kDontRoute = 0x4;
  if (flags & ~(kOob | kDontRoute)) return FailWith(WSAEOPNOTSUPP);
  const int sysFlags = MSG_NOSIGNAL | ((flags & kOob) ? MSG_OOB : 0) | ((flags & kDontRoute) ? MSG_DONTROUTE : 0);
  sockaddr_storage sys;
  socklen_t sysLength = 0;
  if (to != nullptr && !ToSystem(to, toLength, sys, sysLength)) return SOCKET_ERROR;
  const auto* target = to != nullptr ? reinterpret_cast<const sockaddr*>(&sys) : nullptr;
  ssize_t n = ::sendto(s, buffer, static_cast<std::size_t>(length), sysFlags, target, sysLength);
  // Linux hands an ICMP error of an earlier datagram to whichever call comes
  // next, a send included; Windows reports it only to a receive. Taking it
  // clears it, and its copy on the error queue still reaches the next
  // receive, so one retry sends the datagram; an error of this send repeats.
  if (n < 0 && IsQueuedError(errno) && SocketType(s) == SOCK_DGRAM) {
    n = ::sendto(s, buffer, static_cast<std::size_t>(length), sysFlags, target, sysLength);
  }
  return n >= 0 ? static_cast<int>(n) : Fail(errno);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::recvfrom)) return Seam::Fail<int>(*f);
  int sysFlags = 0;
  if (length < 0 || (buffer == nullptr && length > 0)) return FailWith(WSAEFAULT);
  if (!TranslateReceiveFlags(flags, sysFlags)) return FailWith(WSAEOPNOTSUPP);
  int type = SelectedType(s);
  if (type == 0) type = SocketType(s);
  if (type == 0) return FailWith(WSAENOTSOCK);
  int result;
  if (type == SOCK_DGRAM) {
    result = ReceiveDatagram(s, buffer, length, sysFlags, from, fromLength);
  } else {
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    const ssize_t n = ::recvfrom(s, buffer, static_cast<std::size_t>(length), sysFlags,
                                 reinterpret_cast<sockaddr*>(&address), &addressLength);
    if (n < 0) {
      result = Fail(errno);
    } else if (from != nullptr && addressLength > 0 && !CopyOut(address, from, fromLength)) {
      result = SOCKET_ERROR;
    } else {
      result = static_cast<int>(n);
    }
  }
  Rearm(s);  // leaves the last-error value alone
  return result;
}

int ioctlsocket(SOCKET s, LONG command, ULONG* argument) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ioctlsocket)) return Seam::Fail<int>(*f);
  if (argument == nullptr) return FailWith(WSAEFAULT);
  const int known = TakeKnownType(s);
  if (command == WS_FIONBIO) {
    SocketWatch* watch = PosixKernel::FindWatch(s);
    const bool selected = watch != nullptr && watch->selected.load(std::memory_order_acquire);
    if (selected && *argument == 0) return FailWith(WSAEINVAL);  // as Windows refuses it
    // FIONBIO works on any descriptor, so only a selected or known one is
    // known to be a socket.
    if (!selected && known == 0 && !IsSocket(s)) return SOCKET_ERROR;
    return SetNonBlocking(s, *argument != 0) ? 0 : Fail(errno);
  }
  if (command == WS_FIONREAD) {
    if (!IsSocket(s)) return SOCKET_ERROR;  // FIONREAD answers for files and pipes too
    int pending = 0;
    if (::ioctl(s, FIONREAD, &pending) != 0) return Fail(errno);
    *argument = static_cast<ULONG>(pending);
    return 0;
  }
  return IsSocket(s) ? FailWith(WSAEINVAL) : SOCKET_ERROR;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getsockopt)) return Seam::Fail<int>(*f);
  if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int))) return FailWith(WSAEFAULT);
  int sysLevel = 0, sysName = 0;
  // The real call reports a descriptor that is not a socket; only a refusal
  // of ours has to look first.
  if (!TranslateOption(level, name, sysLevel, sysName)) return IsSocket(s) ? FailWith(WSAENOPROTOOPT) : SOCKET_ERROR;
  int option = 0;
  socklen_t optionLength = sizeof option;
  if (sysName == SO_TYPE && KnownType(s, option)) {
    std::memcpy(value, &option, sizeof option);
    *length = sizeof option;
    return 0;
  }
  if (::getsockopt(s, sysLevel, sysName, &option, &optionLength) != 0) return Fail(errno);
  if (sysName == SO_TYPE) Remember(s, option);
  if (sysName == SO_ERROR && option != 0) option = static_cast<int>(PosixErrors::FromSocketErrno(option));
  std::memcpy(value, &option, sizeof option);
  *length = sizeof option;
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::setsockopt)) return Seam::Fail<int>(*f);
  if (value == nullptr || length < static_cast<int>(sizeof(int))) return FailWith(WSAEFAULT);
  int sysLevel = 0, sysName = 0;
  if (!TranslateOption(level, name, sysLevel, sysName) || sysName == SO_TYPE || sysName == SO_ERROR) {
    return IsSocket(s) ? FailWith(WSAENOPROTOOPT) : SOCKET_ERROR;
  }
  int option = 0;
  std::memcpy(&option, value, sizeof option);
  return ::setsockopt(s, sysLevel, sysName, &option, sizeof option) == 0 ? 0 : Fail(errno);
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getsockname)) return Seam::Fail<int>(*f);
  if (address == nullptr || length == nullptr) return FailWith(WSAEFAULT);
  sockaddr_storage sys{};
  socklen_t sysLength = sizeof sys;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sys), &sysLength) != 0) return Fail(errno);
  return CopyOut(sys, address, length) ? 0 : SOCKET_ERROR;
}

int getpeername(SOCKET s, SOCKADDR* address, int* length) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::getpeername)) return Seam::Fail<int>(*f);
  if (address == nullptr || length == nullptr) return FailWith(WSAEFAULT);
  sockaddr_storage sys{};
  socklen_t sysLength = sizeof sys;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&sys), &sysLength) != 0) return Fail(errno);
  return CopyOut(sys, address, length) ? 0 : SOCKET_ERROR;
}

}  // namespace Os
