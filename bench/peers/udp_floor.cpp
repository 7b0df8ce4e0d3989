#include "udp_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "sample_messages.h"
#include "thread_local_touch.h"

namespace Suite {
namespace {

// Locks of their own cache lines, as the objects a request locks are.
struct alignas(64) CPaddedMutex {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
CPaddedMutex g_mutexes[16];

// One share of the work; part 0 or 1 of two.
void Bookkeep(const CBookkeeping& work, int part) {
  auto share = [part](long n) { return part == 0 ? n / 2 : n - n / 2; };
  for (long i = 0, n = share(work.lockPairs); i < n; ++i) {
    pthread_mutex_t* m = &g_mutexes[(i + part * 8) % 16].mutex;
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
  }
  for (long i = 0, n = share(work.clockReads); i < n; ++i) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  for (long i = 0, n = share(work.heapCalls); i < n; ++i) {
    void* volatile block = std::malloc(32 + static_cast<std::size_t>(i) * 8);
    std::free(block);
  }
  for (long i = 0, n = share(work.threadLocals); i < n; ++i) QelcSuiteTouchThreadLocal();
}

// One fstat, made as the library's POSIX layer makes it.
bool IsSocket(int fd) {
  struct stat st;
#if defined(__x86_64__) || defined(__aarch64__)
  const long status = syscall(SYS_fstat, fd, &st);
#else
  const long status = fstat(fd, &st);
#endif
  return status == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool CBookkeeping::From(const std::vector<long>& counts, CBookkeeping& work) {
  if (counts.size() != 4) return false;
  work = CBookkeeping{counts[0], counts[1], counts[2], counts[3]};
  return true;
}

int OpenHostSocket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

CUdpFloor::CUdpFloor(std::uint16_t port) : m_socket(OpenHostSocket()), m_port(port) {
  if (m_socket < 0) return;
  // A lost datagram must not hang the suite.
  timeval limit{1, 0};
  setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

CUdpFloor::~CUdpFloor() {
  if (m_socket >= 0) close(m_socket);
  if (m_cancel >= 0) close(m_cancel);
  if (m_cancelPeer >= 0) close(m_cancelPeer);
}

bool CUdpFloor::RoundTrip() {
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(request + 4, kTransactionId, 16);
  ++m_sequence;
  std::memcpy(request + 4, &m_sequence, sizeof m_sequence);
  return Exchange(request, 0);
}

bool CUdpFloor::RoundTripAsBorrowed() { return Borrowed(false); }

bool CUdpFloor::RoundTripAsLibrary() { return Borrowed(true); }

bool CUdpFloor::RoundTripWithBookkeeping(const CBookkeeping& work) { return Borrowed(true, &work); }

bool CUdpFloor::Borrowed(bool asLibrary, const CBookkeeping* work) {
  if (work != nullptr) Bookkeep(*work, 0);
  // The socket's identity, which also tells that it is a socket (its type is
  // kept from the last request on the same socket).
  if (!IsSocket(m_socket)) return false;
  if (asLibrary && m_cancel < 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return false;
    m_cancel = pair[0];
    m_cancelPeer = pair[1];
  }
  int on = 1, off = 0, was = 0;
  socklen_t wasLength = sizeof was;
  if (ioctl(m_socket, FIONBIO, &on) != 0) return false;
  getsockopt(m_socket, SOL_IP, IP_RECVERR, &was, &wasLength);
  setsockopt(m_socket, SOL_IP, IP_RECVERR, &on, sizeof on);
  // The library's IDs come from a generator in user space, without a call.
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(request + 4, kTransactionId, 16);
  ++m_sequence;
  std::memcpy(request + 4, &m_sequence, sizeof m_sequence);
  const bool ok = Exchange(request, asLibrary ? 2 : 1);
  if (work != nullptr) Bookkeep(*work, 1);
  setsockopt(m_socket, SOL_IP, IP_RECVERR, &off, sizeof off);
  ioctl(m_socket, FIONBIO, &off);
  return ok;
}

bool CUdpFloor::Exchange(const std::uint8_t* request, int wait) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(m_port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = wait > 0 ? MSG_NOSIGNAL : 0;
  if (sendto(m_socket, request, 20, flags, reinterpret_cast<sockaddr*>(&server), sizeof server) != 20) {
    return false;
  }
  std::uint8_t answer[2048];
  for (int stale = 0; stale < 4; ++stale) {
    if (wait > 0) {
      // As the library polls: the socket, then the wake pair's read end; a
      // first sleep of at most 20 ms.
      pollfd ready[2] = {{m_socket, POLLIN, 0}, {m_cancel, POLLIN, 0}};
      const timespec limit{0, 20000000};
      if (ppoll(ready, static_cast<nfds_t>(wait), &limit, nullptr) != 1 || (ready[0].revents & POLLIN) == 0) {
        return false;
      }
      // The library checks the borrowed socket's identity after each wait.
      if (wait > 1 && !IsSocket(m_socket)) return false;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(m_socket, answer, sizeof answer, wait > 0 ? MSG_TRUNC : 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return false;
    if (n >= 20 && std::memcmp(answer + 4, request + 4, 16) == 0) return true;
  }
  return false;
}

}  // namespace Suite
