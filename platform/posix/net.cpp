// POSIX backend: Windows Sockets behaviour over BSD sockets. Addresses cross
// this file in the Windows layout (AF_INET6 = 23) and errors leave it in
// Windows numbering (errors.cpp). Event selection is a SocketWatch that the
// waits of wait.cpp poll.
#include "platform/os_net.h"
#include "platform/addrinfo_list.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <arpa/inet.h>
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

using PosixKernel::Guard;
using PosixKernel::IdentityOf;
using PosixKernel::SameIdentity;
using PosixKernel::SocketWatch;

// A descriptor this thread has just found to be a socket, its identity and
// its type: the next call on it (the type query and the selection of a
// borrow, the mode change after its unselection) need not ask again. Taking
// it forgets it.
struct KnownSocket {
  int fd = -1;
  int type = 0;
  bool identified = false;
  PosixKernel::FileIdentity identity{};
};
thread_local KnownSocket t_known;

void Remember(int s, int type) noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  if (t_known.fd != s) t_known = KnownSocket{};
  t_known.fd = s;
  t_known.type = type;
}

void Forget() noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  t_known = KnownSocket{};
}

KnownSocket TakeKnown(int s) noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  const KnownSocket known = t_known;
  t_known = KnownSocket{};
  return known.fd == s ? known : KnownSocket{};
}

int TakeKnownType(int s) noexcept { return TakeKnown(s).type; }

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
// time of a selection, when the host has not turned it on itself. The IPv4
// option is the one for every datagram this layer sends to an IPv4 address,
// from a dual-stack IPv6 socket too (IPV6_RECVERR reports none of those), and
// an IPv6 socket takes it as well, so the family need not be asked; a socket
// of another family refuses the query.
void EnableReceiveErrors(SocketWatch* watch) noexcept {
  if (watch->type != SOCK_DGRAM) return;
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(watch->fd, IPPROTO_IP, IP_RECVERR, &current, &length) != 0 || current != 0) return;
  const int on = 1;
  if (::setsockopt(watch->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return;
  watch->recvErrTurnedOn = true;
}

void RestoreReceiveErrors(const SocketWatch* watch) noexcept {
  if (!watch->recvErrTurnedOn) return;
  const int off = 0;
  ::setsockopt(watch->fd, IPPROTO_IP, IP_RECVERR, &off, sizeof off);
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

bool ShutDownForReading(int s) noexcept {
  pollfd p{s, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0;
}

bool IsQueuedError(int error) noexcept {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EMSGSIZE ||
         error == EPROTO || error == EHOSTDOWN;
}

// A receive re-enables FD_READ, as on Windows, whatever its outcome. No lock:
// an unselection racing with it leaves no FD_READ in the mask to poll for,
// and a new selection arms the watch itself.
void Rearm(int s) noexcept {
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch != nullptr && watch->selected.load(std::memory_order_acquire)) {
    watch->armed.store(true, std::memory_order_release);
  }
}

// The type of a selected socket, 0 when it is not selected.
int SelectedType(int s) noexcept {
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch == nullptr || !watch->selected.load(std::memory_order_acquire)) return 0;
  return watch->type.load(std::memory_order_relaxed);
}

// Ends a selection, watch lock held: the event goes, a stale poll result is
// no longer the watch's.
void Unselect(SocketWatch* watch) noexcept {
  PosixKernel::UnlinkFromEvent(watch);
  watch->mask.store(0, std::memory_order_relaxed);
  watch->armed.store(false, std::memory_order_release);
  watch->id.fetch_add(1, std::memory_order_relaxed);
  watch->recorded.store(0, std::memory_order_relaxed);
}

// The selection of a socket that is no longer at its number (the host closed
// it, and perhaps gave the number to another descriptor) ends with it, as on
// Windows, and nothing touches the number; watch lock held.
void ForgetSelection(SocketWatch* watch) noexcept {
  Unselect(watch);
  watch->recvErrTurnedOn = false;
  watch->identified = false;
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
      // rather than leaving the socket ready for ever. So too a socket shut
      // down for reading, which polls readable for ever and, non-blocking,
      // has nothing to give.
      const int queued = DequeueError(s);
      if (queued != 0) {
        error = queued;
      } else if (ShutDownForReading(s)) {
        error = ESHUTDOWN;
      }
    } else if (IsQueuedError(error)) {
      DequeueError(s);  // the entry behind the errno just reported
    }
    SetLastError(PosixErrors::FromDatagramReceiveErrno(error));
    return SOCKET_ERROR;
  }
  // Every datagram has a sender; none is a socket shut down for reading,
  // which Windows reports as such rather than as an endless empty datagram.
  if (n == 0 && addressLength == 0) {
    SetLastError(WSAESHUTDOWN);
    return SOCKET_ERROR;
  }
  if (!CopyOut(address, from, fromLength)) return SOCKET_ERROR;
  if (n > length) {
    SetLastError(WSAEMSGSIZE);  // the rest of the datagram is gone
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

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

// Whether the socket last selected at the watch's number has this identity;
// read without the watch's lock.
bool LastSelectedAs(const SocketWatch* watch, const PosixKernel::FileIdentity& identity) noexcept {
  return watch->identityDevice.load(std::memory_order_relaxed) == identity.device &&
         watch->identityInode.load(std::memory_order_relaxed) == identity.inode;
}

// The type of a socket whose identity was just taken, when the same socket
// was selected at its number before: a socket's type never changes.
bool KnownType(int s, int& type) noexcept {
  if (t_known.fd != s || !t_known.identified) return false;
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch == nullptr || !watch->identified.load(std::memory_order_acquire)) return false;
  // Read without the watch's lock: a selection changing meanwhile can only
  // make the identity differ, and the type is then asked for.
  const int known = watch->type.load(std::memory_order_relaxed);
  if (!LastSelectedAs(watch, t_known.identity) || known == 0) return false;
  type = known;
  t_known.type = type;
  return true;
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

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEventSelect)) return Seam::Fail<int>(*f);
  const KnownSocket taken = TakeKnown(s);
  const int known = taken.type;
  if (networkEvents == 0) {
    if (SocketWatch* watch = PosixKernel::FindWatch(s)) {
      Guard lock(watch->lock);
      if (watch->selected) {
        Unselect(watch);
        RestoreReceiveErrors(watch);
        Remember(s, watch->type.load(std::memory_order_relaxed));
        t_known.identified = watch->identified;
        t_known.identity = watch->identity;
        return 0;
      }
    }
    return known != 0 || IsSocket(s) ? 0 : SOCKET_ERROR;
  }
  if (s < 0) return FailWith(WSAENOTSOCK);
  SocketWatch* watch = PosixKernel::WatchSlot(s);
  if (watch == nullptr) return SOCKET_ERROR;
  PosixKernel::FileIdentity identity{};
  if (taken.identified) {
    identity = taken.identity;
  } else if (!IdentityOf(s, identity)) {
    return FailWith(WSAENOTSOCK);
  }
  // The socket's own lock: a selection of another socket goes on meanwhile.
  Guard lock(watch->lock);
  // A selection left by a socket the host closed is not this socket's.
  if (watch->selected && !SameIdentity(watch->identity, identity)) ForgetSelection(watch);
  const int type = watch->selected ? watch->type.load(std::memory_order_relaxed) : known != 0 ? known : SocketType(s);
  if (type == 0) return FailWith(WSAENOTSOCK);
  PosixKernel::Object* object = nullptr;
  if (watch->selected) {
    // Another selection of a selected socket: the old one stays until the
    // new event is known to be good and the mode set.
    object = PosixKernel::Reference(event, PosixKernel::Kind::Event);
    if (object == nullptr) return FailWith(WSAEINVAL);
    if (!SetNonBlocking(s, true)) {
      const int error = errno;
      PosixKernel::Unreference(object);
      return Fail(error);
    }
    PosixKernel::UnlinkFromEvent(watch);
  } else {
    // A first selection checks, references and links the event in one hold
    // of its lock; no wait polls the watch before it is armed below.
    watch->fd = s;
    watch->type.store(type, std::memory_order_relaxed);
    watch->identity = identity;
    watch->identityDevice.store(identity.device, std::memory_order_relaxed);
    watch->identityInode.store(identity.inode, std::memory_order_relaxed);
    watch->identified.store(true, std::memory_order_release);
    if (PosixKernel::LinkToEventHandle(watch, event) == nullptr) return FailWith(WSAEINVAL);
    if (!SetNonBlocking(s, true)) {
      const int error = errno;
      PosixKernel::UnlinkFromEvent(watch);
      return Fail(error);
    }
    watch->recvErrTurnedOn = false;
    EnableReceiveErrors(watch);
  }
  // A new selection starts with an empty record, as on Windows.
  watch->recorded.store(0, std::memory_order_relaxed);
  watch->mask.store(static_cast<DWORD>(networkEvents), std::memory_order_relaxed);
  watch->id.fetch_add(1, std::memory_order_relaxed);
  watch->armed.store(true, std::memory_order_release);
  if (object != nullptr) PosixKernel::LinkToEvent(watch, object);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEnumNetworkEvents)) return Seam::Fail<int>(*f);
  if (record == nullptr) return FailWith(WSAEFAULT);
  SocketWatch* watch = PosixKernel::FindWatch(s);
  const bool selected = watch != nullptr && watch->selected.load(std::memory_order_acquire);
  if (!selected && !IsSocket(s)) return SOCKET_ERROR;
  PosixKernel::Object* object = nullptr;
  if (event != nullptr) {
    object = PosixKernel::LookupAny(event);
    if (object == nullptr) return FailWith(WSAEINVAL);
  }
  // What a wait has already recorded is taken, and the event reset, in one
  // hold of the event's lock, under which readiness is recorded too, so that
  // none recorded meanwhile is lost.
  auto take = [&]() noexcept {
    if (watch != nullptr && watch->selected.load(std::memory_order_relaxed)) {
      record->lNetworkEvents = static_cast<LONG>(watch->recorded.exchange(0, std::memory_order_relaxed) &
                                                 watch->mask.load(std::memory_order_relaxed));
    }
  };
  std::memset(record, 0, sizeof *record);
  if (object != nullptr) {
    if (!object->open.load(std::memory_order_acquire) ||
        object->kind.load(std::memory_order_relaxed) != PosixKernel::Kind::Event) {
      return FailWith(WSAEINVAL);
    }
    // The usual case, the socket's readiness already recorded by a wait,
    // takes no lock: the event is reset before the record is taken, so a
    // record made in between leaves the event signalled (a wake that finds
    // nothing, which a wait takes in its stride) and is never lost.
    if (!selected || !PosixKernel::Pollable(watch)) {
      object->signalled.store(false, std::memory_order_seq_cst);
      if (selected) take();
      return 0;
    }
  }
  if (!selected) return 0;
  // Readiness not yet seen by a wait is looked for and recorded now, under the
  // watch's lock and then the event's.
  std::uint64_t probed = 0;
  {
    Guard lock(watch->lock);
    if (watch->selected && PosixKernel::Pollable(watch)) probed = watch->id.load(std::memory_order_relaxed);
  }
  short revents = 0;
  if (probed != 0) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) revents = p.revents;
  }
  Guard lock(watch->lock);
  if (revents != 0 && watch->id.load(std::memory_order_relaxed) == probed) {
    PosixKernel::RecordReadinessLocked(watch, revents);
  }
  if (object == nullptr) {
    take();
    return 0;
  }
  Guard own(object->lock);
  if (!object->open.load(std::memory_order_relaxed)) return FailWith(WSAEINVAL);
  take();
  PosixKernel::UnsignalEvent(object);
  return 0;
}

BOOL GetSocketIdentity(SOCKET s, SOCKET_IDENTITY* identity) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetSocketIdentity)) return Seam::Fail<BOOL>(*f);
  if (identity == nullptr) {
    SetLastError(WSAEFAULT);
    return FALSE_;
  }
  PosixKernel::FileIdentity now{};
  const bool open = IdentityOf(s, now);
  SocketWatch* watch = PosixKernel::FindWatch(s);
  // Only a selection left by another socket has to end, under the watch's
  // lock; the usual cases (not selected, or still the same socket) need none.
  const bool selected = watch != nullptr && watch->selected.load(std::memory_order_acquire);
  const bool same = selected && open && LastSelectedAs(watch, now);
  if (selected && !same) {
    Guard lock(watch->lock);
    if (watch->selected && (!open || !SameIdentity(watch->identity, now))) ForgetSelection(watch);
  }
  if (!open) {
    if (t_known.fd == s) t_known = KnownSocket{};
    SetLastError(WSAENOTSOCK);
    return FALSE_;
  }
  t_known = KnownSocket{s, 0, true, now};
  identity->first = now.device;
  identity->second = now.inode;
  return TRUE_;
}

bool SameSocket(const SOCKET_IDENTITY& before, const SOCKET_IDENTITY& now) noexcept {
  return before.first == now.first && before.second == now.second;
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

}  // namespace Os
