// Windows Sockets as the layers above use them: the calls, the structures in
// their Windows layout (address family AF_INET6 is 23 everywhere) and the
// error codes in Windows numbering.
//
// The POSIX backend implements the behaviour the runtime relies on:
// - WSAEventSelect: a socket selected for FD_READ signals its event when a
//   datagram (or a pending error) is there to be received; the next signal
//   follows the next receive, as Windows re-enables FD_READ. Selecting a
//   nonzero mask makes the socket non-blocking, and turns on IP_RECVERR (on
//   IPv6 sockets too) so that the ICMP port-unreachable of an earlier send
//   to an IPv4 address is reported by the next receive as WSAECONNRESET;
//   mask 0 ends the
//   association and restores the host's IP_RECVERR, but the socket stays
//   non-blocking. Only FD_READ is ever signalled.
// - recvfrom: a datagram longer than the buffer fills the buffer, is dropped
//   and fails with WSAEMSGSIZE.
// - ioctlsocket FIONBIO 0 fails with WSAEINVAL while events are selected.
// - getaddrinfo returns lists that Os::freeaddrinfo frees (on every target a
//   copy in the layout below).
// - The call-order cache: each thread keeps what its last call learned of
//   one descriptor (that it is a socket, its identity and its type), so that
//   GetSocketIdentity, getsockopt SO_TYPE, WSAEventSelect and ioctlsocket
//   FIONBIO, called on one socket in that order as a borrow does, ask the
//   system once. Selecting or setting the mode takes what is known and
//   forgets it; a call on another descriptor, socket and closesocket forget
//   it too, so a number the host reused is asked afresh.
#pragma once

#include "platform/os.h"

namespace Os {

constexpr int WS_AF_UNSPEC = 0;
constexpr int WS_AF_INET = 2;
constexpr int WS_AF_INET6 = 23;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_SOCK_DGRAM = 2;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_IPPROTO_UDP = 17;
constexpr int WS_IPPROTO_IPV6 = 41;
constexpr int WS_IPV6_V6ONLY = 27;  // level WS_IPPROTO_IPV6; 0 makes an IPv6 socket dual-stack

constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_SO_BROADCAST = 0x0020;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
constexpr int WS_SO_ERROR = 0x1007;
constexpr int WS_SO_TYPE = 0x1008;

constexpr LONG WS_FIONBIO = static_cast<LONG>(0x8004667Eu);
constexpr LONG WS_FIONREAD = 0x4004667F;

// Network-event bits, in the order of WSANETWORKEVENTS::iErrorCode.
constexpr LONG FD_READ = 0x01;
constexpr LONG FD_WRITE = 0x02;
constexpr LONG FD_OOB = 0x04;
constexpr LONG FD_ACCEPT = 0x08;
constexpr LONG FD_CONNECT = 0x10;
constexpr LONG FD_CLOSE = 0x20;
constexpr int FD_MAX_EVENTS = 10;

constexpr int WS_AI_PASSIVE = 0x01;
constexpr int WS_AI_CANONNAME = 0x02;
constexpr int WS_AI_NUMERICHOST = 0x04;
constexpr int WS_AI_NUMERICSERV = 0x08;
constexpr int WS_AI_ALL = 0x0100;
constexpr int WS_AI_ADDRCONFIG = 0x0400;
constexpr int WS_AI_V4MAPPED = 0x0800;

constexpr int WS_NI_NOFQDN = 0x01;
constexpr int WS_NI_NUMERICHOST = 0x02;
constexpr int WS_NI_NAMEREQD = 0x04;
constexpr int WS_NI_NUMERICSERV = 0x08;
constexpr int WS_NI_DGRAM = 0x10;
constexpr DWORD WS_NI_MAXHOST = 1025;

struct SOCKADDR {
  WORD sa_family;
  char sa_data[14];
};

struct SOCKADDR_IN {
  WORD sin_family;
  WORD sin_port;      // network order
  DWORD sin_address;  // network order
  BYTE sin_zero[8];
};

struct SOCKADDR_IN6 {
  WORD sin6_family;
  WORD sin6_port;  // network order
  DWORD sin6_flowinfo;
  BYTE sin6_address[16];
  DWORD sin6_scope_id;
};

struct alignas(8) SOCKADDR_STORAGE {
  WORD ss_family;
  BYTE ss_pad[126];
};

static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR_IN6) == 28 &&
                  sizeof(SOCKADDR_STORAGE) == 128,
              "Windows socket address layouts");

// getaddrinfo's result in the Windows field order.
struct ADDRINFOA {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};

struct WSANETWORKEVENTS {
  LONG lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};
static_assert(sizeof(WSANETWORKEVENTS) == 44, "network-events record");

constexpr WORD WS_htons(WORD value) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<WORD>(value << 8 | value >> 8);
#else
  return value;
#endif
}
constexpr WORD WS_ntohs(WORD value) noexcept { return WS_htons(value); }
constexpr DWORD WS_htonl(DWORD value) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return value << 24 | (value & 0xFF00u) << 8 | (value >> 8 & 0xFF00u) | value >> 24;
#else
  return value;
#endif
}
constexpr DWORD WS_ntohl(DWORD value) noexcept { return WS_htonl(value); }

// Windows needs these around any socket use; on POSIX they just succeed.
// Both return 0 or an error code.
int WSAStartup(WORD version) noexcept;
int WSACleanup() noexcept;

SOCKET socket(int family, int type, int protocol) noexcept;
int closesocket(SOCKET s) noexcept;
int bind(SOCKET s, const SOCKADDR* address, int length) noexcept;
int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int toLength) noexcept;
int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* fromLength) noexcept;
int ioctlsocket(SOCKET s, LONG command, ULONG* argument) noexcept;
int getsockopt(SOCKET s, int level, int name, char* value, int* length) noexcept;
int setsockopt(SOCKET s, int level, int name, const char* value, int length) noexcept;
int getsockname(SOCKET s, SOCKADDR* address, int* length) noexcept;
// WSAENOTCONN for a socket that is not connected.
int getpeername(SOCKET s, SOCKADDR* address, int* length) noexcept;
int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept;
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept;

// What tells a socket from another that later gets its number (POSIX) or
// handle value (Windows), taken when a socket is borrowed: a host that closes
// the socket under a call is noticed before the number is used again.
// POSIX: the socket's device and inode. Windows: its type and, once it is
// bound, its local address.
struct SOCKET_IDENTITY {
  std::uint64_t first;
  std::uint64_t second;
};
// False with WSAENOTSOCK when s is not an open socket now.
BOOL GetSocketIdentity(SOCKET s, SOCKET_IDENTITY* identity) noexcept;
// Whether an identity taken later is of the same socket as one taken before.
bool SameSocket(const SOCKET_IDENTITY& before, const SOCKET_IDENTITY& now) noexcept;

// Returns 0 or a Windows Sockets code (WSAHOST_NOT_FOUND...), which is also
// the last-error value. Under the test seam, an injection with error 0 and a
// nonzero result hands out a copy of the list the result points to.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) noexcept;
void freeaddrinfo(ADDRINFOA* list) noexcept;
int getnameinfo(const SOCKADDR* address, int length, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags) noexcept;

}  // namespace Os
