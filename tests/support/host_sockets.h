// POSIX: the host's own descriptors that a test puts where the library once
// had one (a number it borrowed, or its wake descriptors), each with bytes
// queued for the host, so that the test can tell that the library read,
// wrote, closed or changed none of them.
#pragma once

#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace TestSupport {

enum class EHostSocket { BlockingUdp, NonBlockingUdp, Tcp };

// A connected pair on loopback: `end` is what takes over a number, with bytes
// queued for the host (three datagrams, or 1000 bytes of a stream); `peer`
// must receive nothing.
class CHostSocketPair {
 public:
  explicit CHostSocketPair(EHostSocket kind) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (kind == EHostSocket::Tcp) {
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(listener, 1);
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
      m_peer = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(m_peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
      m_end = ::accept(listener, nullptr, nullptr);
      ::close(listener);
      const std::string bytes(1000, 'h');
      m_queued = static_cast<std::size_t>(::send(m_peer, bytes.data(), bytes.size(), 0));
      return;
    }
    m_end = ::socket(AF_INET, SOCK_DGRAM | (kind == EHostSocket::NonBlockingUdp ? SOCK_NONBLOCK : 0), 0);
    m_peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b = a;
    ::bind(m_end, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(m_end, reinterpret_cast<sockaddr*>(&a), &length);
    ::bind(m_peer, reinterpret_cast<sockaddr*>(&b), sizeof b);
    length = sizeof b;
    ::getsockname(m_peer, reinterpret_cast<sockaddr*>(&b), &length);
    ::connect(m_end, reinterpret_cast<sockaddr*>(&b), sizeof b);
    ::connect(m_peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (int i = 0; i < 3; ++i) m_queued += static_cast<std::size_t>(::send(m_peer, "host", 4, 0));
  }
  ~CHostSocketPair() {
    ::close(m_end);
    ::close(m_peer);
  }
  CHostSocketPair(const CHostSocketPair&) = delete;
  CHostSocketPair& operator=(const CHostSocketPair&) = delete;

  int End() const { return m_end; }
  int Peer() const { return m_peer; }
  std::size_t Queued() const { return m_queued; }

  // The bytes waiting on a descriptor, taken off it.
  static std::size_t Pending(int fd) {
    std::size_t bytes = 0;
    char buffer[2048];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes += static_cast<std::size_t>(n);
    return bytes;
  }

 private:
  int m_end = -1;
  int m_peer = -1;
  std::size_t m_queued = 0;
};

}  // namespace TestSupport
#endif
