// The tools' sockets on Windows: Winsock 2, IP_PKTINFO through WSARecvMsg
// and WSASendMsg for a wildcard socket, WSAPoll, and a loopback socket that
// the console's Ctrl+C handler sends to.
#include "tools/stun-codec/socket_endpoint.h"

#include "tools/stun-codec/socket_bsd.h"

#include <mswsock.h>
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace StunKit {
namespace {

static_assert(sizeof(Socket) == sizeof(SOCKET), "Socket is a SOCKET");

using Bsd::FromSockaddr;
using Bsd::ToSockaddr;

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// A failed read of a datagram that was there: an ICMP error, or one too
// long for the buffer (Windows drops the rest), either way consumed.
long ErrorRead() {
  const int code = WSAGetLastError();
  return code == WSAECONNRESET || code == WSAEMSGSIZE || code == WSAEINTR ? kErrorRead : kNothingWaiting;
}

// WSARecvMsg is reached through the provider's function table.
LPFN_WSARECVMSG RecvMsgFunction(SOCKET s) {
  static LPFN_WSARECVMSG function = nullptr;
  if (function == nullptr) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG found = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &bytes, nullptr,
                 nullptr) == 0)
      function = found;
  }
  return function;
}

// One datagram's message, from or to sa, with room for control data.
WSAMSG Message(sockaddr_in& sa, WSABUF& data, char* control, ULONG controlSize) {
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&sa);
  msg.namelen = sizeof sa;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{controlSize, control};
  return msg;
}

SOCKET g_stopReceiver = INVALID_SOCKET;
SOCKET g_stopSender = INVALID_SOCKET;
sockaddr_in g_stopAddress{};

BOOL WINAPI OnConsoleStop(DWORD) {
  const char byte = 1;
  sendto(g_stopSender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&g_stopAddress), sizeof g_stopAddress);
  return TRUE;
}

}  // namespace

bool StartNetworking(std::string& error) {
  // Once for the process; Winsock stays up until it exits.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) {
    error = "WSAStartup failed: " + std::to_string(rc);
    return false;
  }
  return true;
}

std::string LastSocketError() {
  const DWORD code = static_cast<DWORD>(WSAGetLastError());
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  std::string message(text, n);
  if (message.empty()) {
    // Without the system's text (Wine has little of it), the code's name.
    static const struct {
      DWORD code;
      const char* name;
    } kNames[] = {{WSAEINTR, "WSAEINTR"}, {WSAEACCES, "WSAEACCES"}, {WSAEINVAL, "WSAEINVAL"},
                  {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"}, {WSAENOTSOCK, "WSAENOTSOCK"}, {WSAEMSGSIZE, "WSAEMSGSIZE"},
                  {WSAEADDRINUSE, "WSAEADDRINUSE"}, {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
                  {WSAENETDOWN, "WSAENETDOWN"}, {WSAENETUNREACH, "WSAENETUNREACH"},
                  {WSAECONNRESET, "WSAECONNRESET"}, {WSAENOBUFS, "WSAENOBUFS"},
                  {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"}, {WSANOTINITIALISED, "WSANOTINITIALISED"},
                  {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND"}, {WSATRY_AGAIN, "WSATRY_AGAIN"},
                  {WSANO_RECOVERY, "WSANO_RECOVERY"}, {WSANO_DATA, "WSANO_DATA"}};
    message = "error";
    for (const auto& entry : kNames)
      if (entry.code == code) message = entry.name;
  }
  return message + " (" + std::to_string(code) + ")";
}

Socket OpenUdp() {
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Windows fails the next receive with WSAECONNRESET after an ICMP error
  // for an earlier send; Linux drops the error on an unconnected socket.
  BOOL report = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
  return static_cast<Socket>(s);
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) closesocket(Native(s));
}

bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(Native(s), FIONBIO, &on) == 0;
}

bool Bind(Socket s, const Endpoint& local) { return Bsd::Bind(Native(s), local); }

bool BindPaired(Socket s, const Endpoint& local) {
  // Only under Wine: on Windows a shared port could take another program's
  // datagrams.
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine) {
    const BOOL on = TRUE;
    setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  return Bind(s, local);
}

bool Connect(Socket s, const Endpoint& peer) { return Bsd::Connect(Native(s), peer); }

bool LocalEndpointOf(Socket s, Endpoint& local) { return Bsd::LocalEndpointOf(Native(s), local); }

bool SendTo(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to) {
  return Bsd::SendTo(Native(s), bytes, length, to);
}

long ReceiveFrom(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from) {
  // Nothing may block here, whatever mode the socket is in: only read what
  // is there.
  WSAPOLLFD p{Native(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return kNothingWaiting;
  sockaddr_in sa{};
  int len = sizeof sa;
  const int n = recvfrom(Native(s), reinterpret_cast<char*>(buffer), static_cast<int>(size), 0,
                         reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) return ErrorRead();
  from = FromSockaddr(sa);
  return n;
}

bool ReportDestination(Socket s) {
  const DWORD on = 1;
  return setsockopt(Native(s), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

long ReceiveWithDestination(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from,
                            std::uint32_t& destination) {
  LPFN_WSARECVMSG recvMsg = RecvMsgFunction(Native(s));
  if (recvMsg == nullptr) return ReceiveFrom(s, buffer, size, from);
  WSAPOLLFD p{Native(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return kNothingWaiting;
  sockaddr_in sa{};
  WSABUF data{static_cast<ULONG>(size), reinterpret_cast<char*>(buffer)};
  alignas(WSACMSGHDR) char control[256];
  WSAMSG msg = Message(sa, data, control, sizeof control);
  DWORD received = 0;
  if (recvMsg(Native(s), &msg, &received, nullptr, nullptr) == SOCKET_ERROR) return ErrorRead();
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info{};
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      destination = ntohl(info.ipi_addr.s_addr);
    }
  }
  from = FromSockaddr(sa);
  return static_cast<long>(received);
}

bool SendFromAddress(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to,
                     std::uint32_t sourceAddress) {
  sockaddr_in sa = ToSockaddr(to);
  WSABUF data{static_cast<ULONG>(length), reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes))};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
  WSAMSG msg = Message(sa, data, control, sizeof control);
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
  IN_PKTINFO info{};
  info.ipi_addr.s_addr = htonl(sourceAddress);
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  DWORD sent = 0;
  if (WSASendMsg(Native(s), &msg, 0, &sent, nullptr, nullptr) == 0) return true;
  // Without control data where the provider takes none: from the socket's own address.
  return SendTo(s, bytes, length, to);
}

int WaitReadable(const Socket* sockets, std::size_t count, int timeoutMs, bool* readable) {
  // A few sockets on the stack, as the server's loop has; more on the heap.
  constexpr std::size_t kOnStack = 8;
  WSAPOLLFD stack[kOnStack];
  std::vector<WSAPOLLFD> heap(count > kOnStack ? count : 0);
  WSAPOLLFD* fds = count > kOnStack ? heap.data() : stack;
  for (std::size_t i = 0; i < count; ++i) fds[i] = WSAPOLLFD{Native(sockets[i]), POLLRDNORM, 0};
  const int r = WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  for (std::size_t i = 0; i < count; ++i)
    readable[i] = r > 0 && (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
  if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  return r;
}

bool ParseAddress(const std::string& text, std::uint32_t& address) { return Bsd::ParseAddress(text, address); }

bool ResolveAddress(const std::string& host, std::uint32_t& address, std::string& error) {
  const int rc = Bsd::FirstAddress(host, address);
  if (rc == 0) return true;
  WSASetLastError(rc);
  error = "cannot resolve " + host + ": " + LastSocketError();
  return false;
}

std::uint64_t NowMs() {
  // The tick count moves in steps of the timer interrupt (often 15.6 ms);
  // the performance counter is exact.
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

bool StampArrivals(Socket) { return false; }

std::uint64_t ArrivalMs(Socket) { return NowMs(); }

bool RandomBytes(std::uint8_t* out, std::size_t length) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

void RequestStop() { OnConsoleStop(0); }

Socket StopRequests() {
  if (g_stopReceiver == INVALID_SOCKET) {
    // The receiver takes datagrams from the sender only.
    const Socket receiver = OpenUdp();
    const Socket sender = OpenUdp();
    Endpoint bound, from;
    if (receiver == kNoSocket || sender == kNoSocket || !Bind(receiver, Endpoint{INADDR_LOOPBACK, 0}) ||
        !LocalEndpointOf(receiver, bound) || !Bind(sender, Endpoint{INADDR_LOOPBACK, 0}) ||
        !LocalEndpointOf(sender, from) || !Connect(receiver, from)) {
      CloseSocket(receiver);
      CloseSocket(sender);
      return kNoSocket;
    }
    g_stopAddress = ToSockaddr(bound);
    g_stopReceiver = Native(receiver);
    g_stopSender = Native(sender);
    if (!SetConsoleCtrlHandler(&OnConsoleStop, TRUE)) return kNoSocket;
  }
  return static_cast<Socket>(g_stopReceiver);
}

}  // namespace StunKit
