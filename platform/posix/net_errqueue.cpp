// POSIX backend: the per-socket ICMP error queue and the datagram receive
// that reports it as Windows does (the port-unreachable of an earlier send
// as WSAECONNRESET from the next receive), a truncated datagram as
// WSAEMSGSIZE and a socket shut down for reading as WSAESHUTDOWN.
#include "platform/posix/net_internal.h"
#include "platform/posix/errors.h"

#include <cerrno>
#include <cstring>
#include <ctime>  // linux/errqueue.h needs timespec
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>

namespace Os::PosixNet {
namespace {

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

}  // namespace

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

bool IsQueuedError(int error) noexcept {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EMSGSIZE ||
         error == EPROTO || error == EHOSTDOWN;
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

}  // namespace Os::PosixNet
