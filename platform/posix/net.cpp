// POSIX backend: Windows Sockets behaviour over BSD sockets. Addresses cross
// this file in the Windows layout (AF_INET6 = 23) and errors leave it in
// Windows numbering (errors.cpp). Event selection is a SocketWatch that the
// waits of sync.cpp poll.
#include "platform/os_net.h"
#include "platform/addrinfo_list.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>  // linux/errqueue.h needs timespec
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Os {
namespace {

using PosixKernel::KernelLock;
using PosixKernel::SocketWatch;

int Fail(int error) noexcept {
  SetLastError(PosixErrors::FromSocketErrno(error));
  return SOCKET_ERROR;
}

int FailWith(DWORD error) noexcept {
  SetLastError(error);
  return SOCKET_ERROR;
}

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

int SocketType(int s) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : 0;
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

// Turns on the per-socket ICMP error reporting of a datagram socket for the
// time of a selection, when the host has not turned it on itself.
void EnableReceiveErrors(SocketWatch* watch) noexcept {
  if (watch->type != SOCK_DGRAM) return;
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(watch->fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return;
  if (domain != AF_INET && domain != AF_INET6) return;
  const int level = domain == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = domain == AF_INET6 ? IPV6_RECVERR : IP_RECVERR;
  int current = 0;
  length = sizeof current;
  if (::getsockopt(watch->fd, level, name, &current, &length) != 0 || current != 0) return;
  const int on = 1;
  if (::setsockopt(watch->fd, level, name, &on, sizeof on) != 0) return;
  watch->recvErrTurnedOn = true;
  watch->recvErrLevel = level;
  watch->recvErrName = name;
}

void RestoreReceiveErrors(const SocketWatch* watch) noexcept {
  if (!watch->recvErrTurnedOn) return;
  const int off = 0;
  ::setsockopt(watch->fd, watch->recvErrLevel, watch->recvErrName, &off, sizeof off);
}

// Takes one entry off the socket's error queue; its errno, or 0 when the
// queue is empty.
int DequeueError(int s) noexcept {
  alignas(cmsghdr) char control[512];
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(s, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(c), sizeof error);
      return static_cast<int>(error.ee_errno);
    }
  }
  return EIO;
}

bool IsQueuedError(int error) noexcept {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EMSGSIZE ||
         error == EPROTO || error == EHOSTDOWN;
}

// A receive re-enables FD_READ, as on Windows, whatever its outcome.
void Rearm(int s) noexcept {
  KernelLock lock;
  if (SocketWatch* watch = PosixKernel::FindWatch(s)) watch->armed = true;
}

int ReceiveDatagram(int s, char* buffer, int length, int sysFlags, SOCKADDR* from, int* fromLength) noexcept {
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  const ssize_t n = ::recvfrom(s, buffer, static_cast<std::size_t>(length), sysFlags | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&address), &addressLength);
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // An error left on the queue after its errno was taken: report it now
      // rather than leaving the socket ready for ever.
      const int queued = DequeueError(s);
      if (queued != 0) error = queued;
    } else if (IsQueuedError(error)) {
      DequeueError(s);  // the entry behind the errno just reported
    }
    SetLastError(PosixErrors::FromDatagramReceiveErrno(error));
    return SOCKET_ERROR;
  }
  if (!CopyOut(address, from, fromLength)) return SOCKET_ERROR;
  if (n > length) {
    SetLastError(WSAEMSGSIZE);  // the rest of the datagram is gone
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

bool TranslateReceiveFlags(int flags, int& sysFlags) noexcept {
  constexpr int kOob = 0x1, kPeek = 0x2;
  if (flags & ~(kOob | kPeek)) return false;
  sysFlags = ((flags & kOob) ? MSG_OOB : 0) | ((flags & kPeek) ? MSG_PEEK : 0);
  return true;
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

}  // namespace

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
  const int s = ::socket(sysFamily, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    Fail(errno);
    return INVALID_SOCKET;
  }
  return s;
}

int closesocket(SOCKET s) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::closesocket)) return Seam::Fail<int>(*f);
  if (!IsSocket(s)) return SOCKET_ERROR;
  {
    KernelLock lock;
    if (SocketWatch* watch = PosixKernel::FindWatch(s)) PosixKernel::RemoveWatch(watch);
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
  int type = 0;
  {
    KernelLock lock;
    if (const SocketWatch* watch = PosixKernel::FindWatch(s)) type = watch->type;
  }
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
  const DWORD error = GetLastError();
  Rearm(s);
  SetLastError(error);
  return result;
}

int ioctlsocket(SOCKET s, LONG command, ULONG* argument) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ioctlsocket)) return Seam::Fail<int>(*f);
  if (argument == nullptr) return FailWith(WSAEFAULT);
  if (command == WS_FIONBIO) {
    bool selected = false;
    {
      KernelLock lock;
      const SocketWatch* watch = PosixKernel::FindWatch(s);
      if (watch != nullptr && watch->mask != 0 && *argument == 0) return FailWith(WSAEINVAL);  // as Windows refuses it
      selected = watch != nullptr;
    }
    // FIONBIO works on any descriptor, so only a selected one is known to be
    // a socket.
    if (!selected && !IsSocket(s)) return SOCKET_ERROR;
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
  if (::getsockopt(s, sysLevel, sysName, &option, &optionLength) != 0) return Fail(errno);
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

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEventSelect)) return Seam::Fail<int>(*f);
  // System calls stay outside the kernel lock; it only guards the tables.
  if (networkEvents == 0) {
    SocketWatch removed;
    bool found = false;
    {
      KernelLock lock;
      if (SocketWatch* watch = PosixKernel::FindWatch(s)) {
        removed = *watch;
        found = true;
        PosixKernel::RemoveWatch(watch);
      }
    }
    if (!found) return IsSocket(s) ? 0 : SOCKET_ERROR;
    RestoreReceiveErrors(&removed);
    return 0;
  }
  bool selected = false;
  bool eventOpen = false;
  {
    KernelLock lock;
    selected = PosixKernel::FindWatch(s) != nullptr;
    eventOpen = PosixKernel::FindEvent(event) != nullptr;
  }
  // A watch exists only for a descriptor that was a socket when selected.
  const int type = selected ? 0 : SocketType(s);
  if (!selected && type == 0) return FailWith(WSAENOTSOCK);
  if (!eventOpen) return FailWith(WSAEINVAL);
  if (!SetNonBlocking(s, true)) return Fail(errno);
  SocketWatch* fresh = nullptr;
  if (!selected) {
    fresh = new (std::nothrow) SocketWatch;
    if (fresh == nullptr) return FailWith(WSAENOBUFS);
    fresh->fd = s;
    fresh->type = type;
    EnableReceiveErrors(fresh);
  }
  SocketWatch spare;  // a fresh watch that lost a race with another selection
  bool spareUsed = false;
  int result = 0;
  {
    KernelLock lock;
    PosixKernel::Object* object = PosixKernel::ReferenceEvent(event);
    SocketWatch* watch = PosixKernel::FindWatch(s);
    if (object == nullptr) {
      result = FailWith(WSAEINVAL);
    } else {
      if (watch == nullptr && fresh == nullptr) fresh = new (std::nothrow) SocketWatch;  // removed meanwhile
      if (watch == nullptr && fresh == nullptr) {
        PosixKernel::Unreference(object);
        result = FailWith(WSAENOBUFS);
      } else {
        if (watch == nullptr) {
          fresh->fd = s;
          PosixKernel::InsertWatch(fresh);
          watch = fresh;
          fresh = nullptr;
        } else if (watch->event != nullptr) {
          PosixKernel::Unreference(watch->event);
        }
        // A new selection starts with an empty record, as on Windows.
        watch->event = object;
        watch->mask = static_cast<DWORD>(networkEvents);
        watch->recorded = 0;
        watch->armed = true;
      }
    }
  }
  if (fresh != nullptr) {
    spare = *fresh;
    spareUsed = true;
    delete fresh;
  }
  if (spareUsed) {
    const DWORD error = GetLastError();
    RestoreReceiveErrors(&spare);
    SetLastError(error);
  }
  return result;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEnumNetworkEvents)) return Seam::Fail<int>(*f);
  if (record == nullptr) return FailWith(WSAEFAULT);
  bool selected = false;
  std::uint64_t probed = 0;
  {
    KernelLock lock;
    if (const SocketWatch* watch = PosixKernel::FindWatch(s)) {
      selected = true;
      if (PosixKernel::Pollable(watch)) probed = watch->id;
    }
  }
  if (!selected && !IsSocket(s)) return SOCKET_ERROR;
  // Readiness not yet seen by a wait is recorded now.
  short revents = 0;
  if (probed != 0) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) revents = p.revents;
  }
  KernelLock lock;
  PosixKernel::Object* object = nullptr;
  if (event != nullptr) {
    object = PosixKernel::FindEvent(event);
    if (object == nullptr) return FailWith(WSAEINVAL);
  }
  std::memset(record, 0, sizeof *record);
  if (SocketWatch* watch = PosixKernel::FindWatch(s)) {
    if (revents != 0 && watch->id == probed && PosixKernel::Pollable(watch)) {
      PosixKernel::RecordReadiness(watch, revents);
    }
    record->lNetworkEvents = static_cast<LONG>(watch->recorded & watch->mask);
    watch->recorded = 0;
  }
  if (object != nullptr) PosixKernel::UnsignalEvent(object);
  return 0;
}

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
    if (!TranslateFlags(kAddrInfoFlags, hints->ai_flags, sysHints.ai_flags)) {
      SetLastError(WSAEINVAL);
      return WSAEINVAL;
    }
    sysHints.ai_socktype = hints->ai_socktype;
    sysHints.ai_protocol = hints->ai_protocol;
  }
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(node, service, hints != nullptr ? &sysHints : nullptr, &list);
  if (code != 0) {
    const DWORD error = PosixErrors::FromAddrInfoError(code, errno);
    SetLastError(error);
    return static_cast<int>(error);
  }
  ADDRINFOA* head = nullptr;
  ADDRINFOA** tail = &head;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    SOCKADDR_STORAGE ours;
    const std::size_t length = p->ai_addr != nullptr ? FromSystem(p->ai_addr, ours) : 0;
    if (length == 0) continue;  // a family we do not carry
    ADDRINFOA* entry = AddrInfoList::NewEntry(0, ToFamily(p->ai_family), p->ai_socktype, p->ai_protocol,
                                              &ours, length, p->ai_canonname);
    if (entry == nullptr) {
      AddrInfoList::Free(head);
      ::freeaddrinfo(list);
      SetLastError(WSA_NOT_ENOUGH_MEMORY);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  ::freeaddrinfo(list);
  if (head == nullptr) {
    SetLastError(WSANO_DATA);
    return WSANO_DATA;
  }
  *result = head;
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
  if (!TranslateFlags(kNameInfoFlags, flags, sysFlags)) {
    SetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  const int code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sys), sysLength, host, hostLength, service,
                                 serviceLength, sysFlags);
  const DWORD error = PosixErrors::FromAddrInfoError(code, errno);
  SetLastError(error);
  return static_cast<int>(error);
}

namespace {

// The version POSIX answers with: Windows 10.0, no service pack.
constexpr DWORD kMajor = 10, kMinor = 0, kServicePackMajor = 0, kServicePackMinor = 0;

unsigned ConditionShift(DWORD typeBit) noexcept {
  unsigned shift = 0;
  while (typeBit > 1) {
    typeBit >>= 1;
    shift += 3;
  }
  return shift;
}

bool Compare(DWORD actual, DWORD wanted, BYTE condition) noexcept {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) noexcept {
  for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
    if (typeMask & bit) {
      const unsigned shift = ConditionShift(bit);
      conditionMask = (conditionMask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition & 7u} << shift);
    }
  }
  return conditionMask;
}

// The version numbers form one ordered value (major, minor, service pack
// major, service pack minor), compared with the condition of the most
// significant part that is asked for, as Windows compares them.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* version, DWORD typeMask, ULONGLONG conditionMask) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::VerifyVersionInfoW)) return Seam::Fail<BOOL>(*f);
  constexpr DWORD kOrdered = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  if (version == nullptr || typeMask == 0 || (typeMask & ~kOrdered) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const struct {
    DWORD bit, actual, wanted;
  } parts[] = {
      {VER_MAJORVERSION, kMajor, version->dwMajorVersion},
      {VER_MINORVERSION, kMinor, version->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, kServicePackMajor, version->wServicePackMajor},
      {VER_SERVICEPACKMINOR, kServicePackMinor, version->wServicePackMinor},
  };
  BYTE condition = 0;
  int order = 0;  // sign of actual - wanted over the parts asked for
  for (const auto& part : parts) {
    if ((typeMask & part.bit) == 0) continue;
    if (condition == 0) condition = static_cast<BYTE>(conditionMask >> ConditionShift(part.bit) & 7);
    if (order == 0 && part.actual != part.wanted) order = part.actual > part.wanted ? 1 : -1;
  }
  if (Compare(static_cast<DWORD>(order + 1), 1, condition)) return TRUE_;
  SetLastError(ERROR_OLD_WIN_VERSION);
  return FALSE_;
}

}  // namespace Os
