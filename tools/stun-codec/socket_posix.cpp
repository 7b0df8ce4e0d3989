// The tools' sockets on Linux: BSD sockets, IP_PKTINFO for a wildcard
// socket, poll, and a self-pipe that signals write to.
#include "tools/stun-codec/socket_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/stun-codec/socket_bsd.h"

namespace StunKit {
namespace {

using Bsd::FromSockaddr;
using Bsd::ToSockaddr;

// Read end first, write end second. Both stay -1 until StopRequests makes the pipe, and it tests
// the first to make only one.
int g_stopPipe[2] = {-1, -1};

// Runs inside a signal, so it calls only write, which is async-signal-safe. errno is put back
// because the signal may land between a failed call and the code that reads its errno. A full pipe
// may drop the byte: the read end is readable already.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_stopPipe[1], &byte, 1);
  errno = saved;
}

// One datagram's message, from or to sa, with room for control data.
msghdr Message(sockaddr_in& sa, iovec& iov, char* control, std::size_t controlSize) {
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = controlSize;
  return msg;
}

}  // namespace

bool StartNetworking(std::string&) {
  // A peer that goes away must not end the tool.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string LastSocketError() { return std::strerror(errno); }

Socket OpenUdp() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

void CloseSocket(Socket s) {
  if (s >= 0) close(s);
}

bool SetNonBlocking(Socket s) {
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Bind(Socket s, const Endpoint& local) { return Bsd::Bind(s, local); }

bool BindPaired(Socket s, const Endpoint& local) { return Bind(s, local); }

bool Connect(Socket s, const Endpoint& peer) { return Bsd::Connect(s, peer); }

bool LocalEndpointOf(Socket s, Endpoint& local) { return Bsd::LocalEndpointOf(s, local); }

bool SendTo(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to) {
  return Bsd::SendTo(s, bytes, length, to);
}

long ReceiveFrom(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_DONTWAIT keeps this read from blocking whatever mode the socket is in. A datagram longer
  // than size is cut, and n is then size.
  const ssize_t n = recvfrom(s, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  // ECONNREFUSED is a pending ICMP error that this read has used up, so datagrams may still wait
  // behind it. Other codes, EAGAIN among them, give kNothingWaiting.
  if (n < 0) return errno == ECONNREFUSED || errno == EINTR ? kErrorRead : kNothingWaiting;
  from = FromSockaddr(sa);
  return static_cast<long>(n);
}

bool ReportDestination(Socket s) {
  const int on = 1;
  return setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

long ReceiveWithDestination(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from,
                            std::uint32_t& destination) {
  sockaddr_in sa{};
  iovec iov{buffer, size};
  alignas(cmsghdr) char control[256];
  msghdr msg = Message(sa, iov, control, sizeof control);
  const ssize_t n = recvmsg(s, &msg, MSG_DONTWAIT);
  if (n < 0) return errno == ECONNREFUSED || errno == EINTR ? kErrorRead : kNothingWaiting;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      destination = ntohl(info.ipi_addr.s_addr);
    }
  }
  from = FromSockaddr(sa);
  return static_cast<long>(n);
}

bool SendFromAddress(Socket s, const std::uint8_t* bytes, std::size_t length, const Endpoint& to,
                     std::uint32_t sourceAddress) {
  sockaddr_in sa = ToSockaddr(to);
  iovec iov{const_cast<std::uint8_t*>(bytes), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg = Message(sa, iov, control, sizeof control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(sourceAddress);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(s, &msg, 0) >= 0;
}

int WaitReadable(const Socket* sockets, std::size_t count, int timeoutMs, bool* readable) {
  // A few sockets on the stack, as the server's loop has; more on the heap.
  constexpr std::size_t kOnStack = 8;
  pollfd stack[kOnStack];
  std::vector<pollfd> heap(count > kOnStack ? count : 0);
  pollfd* fds = count > kOnStack ? heap.data() : stack;
  for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
  const int r = poll(fds, static_cast<nfds_t>(count), timeoutMs);
  // Errors count as readable so that the caller reads and clears them; left pending, they would
  // end the next poll at once. If poll fails, each entry becomes false.
  for (std::size_t i = 0; i < count; ++i) readable[i] = r > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r;
}

bool ParseAddress(const std::string& text, std::uint32_t& address) { return Bsd::ParseAddress(text, address); }

bool ResolveAddress(const std::string& host, std::uint32_t& address, std::string& error) {
  const int rc = Bsd::FirstAddress(host, address);
  if (rc != 0) error = "cannot resolve " + host + ": " + gai_strerror(rc);
  return rc == 0;
}

namespace {

long long Microseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

std::uint64_t NowMs() { return static_cast<std::uint64_t>(Microseconds(CLOCK_MONOTONIC)) / 1000u; }

bool StampArrivals(Socket s) {
  // The first question turns the stamps on (SO_TIMESTAMP would move them to
  // control messages that recvfrom drops); nothing has come yet to have one.
  timeval stamp{};
  return ioctl(s, SIOCGSTAMP, &stamp) == 0 || errno == ENOENT;
}

std::uint64_t ArrivalMs(Socket s) {
  timeval stamp{};
  if (ioctl(s, SIOCGSTAMP, &stamp) != 0) return NowMs();
  // The stamp is on the wall clock: its age, taken from the monotonic now.
  // The two clocks are read side by side, and again when the thread lost
  // the processor in between, since that time would pass for the age.
  long long monotonic = 0, wall = 0;
  for (int tries = 0; tries < 3; ++tries) {
    monotonic = Microseconds(CLOCK_MONOTONIC);
    wall = Microseconds(CLOCK_REALTIME);
    if (Microseconds(CLOCK_MONOTONIC) - monotonic < 1000) break;
  }
  const long long age = wall - (static_cast<long long>(stamp.tv_sec) * 1000000 + stamp.tv_usec);
  return static_cast<std::uint64_t>(age > 0 && age < monotonic ? monotonic - age : monotonic) / 1000u;
}

bool RandomBytes(std::uint8_t* out, std::size_t length) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
  while (got < length) {
    const ssize_t n = getrandom(out + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void RequestStop() { OnStopSignal(0); }

Socket StopRequests() {
  // The pipe must exist before the handlers are installed, or an early signal would write to
  // descriptor -1. O_NONBLOCK keeps the handler from hanging on a full pipe.
  if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kNoSocket;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return g_stopPipe[0];
}

}  // namespace StunKit
