#include "udp_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "sample_messages.h"

namespace Suite {

int OpenHostSocket() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

CUdpFloor::CUdpFloor(std::uint16_t port) : m_socket(OpenHostSocket()), m_port(port) {
  if (m_socket < 0) return;
  // A lost datagram must not hang the suite.
  timeval limit{1, 0};
  setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

CUdpFloor::~CUdpFloor() {
  if (m_socket >= 0) close(m_socket);
}

bool CUdpFloor::RoundTrip() {
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(request + 4, kTransactionId, 16);
  ++m_sequence;
  std::memcpy(request + 4, &m_sequence, sizeof m_sequence);
  return Exchange(request, false);
}

bool CUdpFloor::RoundTripAsBorrowed() {
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(m_socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) return false;
  int on = 1, off = 0;
  if (ioctl(m_socket, FIONBIO, &on) != 0) return false;
  setsockopt(m_socket, SOL_IP, IP_RECVERR, &on, sizeof on);
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00};
  const bool random = getrandom(request + 4, 16, 0) == 16;
  const bool ok = random && Exchange(request, true);
  setsockopt(m_socket, SOL_IP, IP_RECVERR, &off, sizeof off);
  ioctl(m_socket, FIONBIO, &off);
  return ok;
}

bool CUdpFloor::Exchange(const std::uint8_t* request, bool wait) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(m_port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sendto(m_socket, request, 20, 0, reinterpret_cast<sockaddr*>(&server), sizeof server) != 20) {
    return false;
  }
  std::uint8_t answer[2048];
  for (int stale = 0; stale < 4; ++stale) {
    if (wait) {
      pollfd ready{m_socket, POLLIN, 0};
      const timespec limit{1, 0};
      if (ppoll(&ready, 1, &limit, nullptr) != 1) return false;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(m_socket, answer, sizeof answer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return false;
    if (n >= 20 && std::memcmp(answer + 4, request + 4, 16) == 0) return true;
  }
  return false;
}

}  // namespace Suite
