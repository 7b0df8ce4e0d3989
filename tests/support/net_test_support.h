// Shared by the socket tests: Windows Sockets started for the whole program,
// loopback UDP sockets and dual-stack IPv6 ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/os_net.h"
#include "support/loopback.h"

namespace NetTest {

class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(Os::WSAStartup(0x0202), 0); }
  void TearDown() override { Os::WSACleanup(); }
};

inline ::testing::Environment* const g_winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// A socket of the test's own with the port it was bound to; closed at the end
// unless released. Not Ok when the socket or its binding failed.
class OwnedSocket {
 public:
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (m_socket != Os::INVALID_SOCKET) Os::closesocket(m_socket);
  }

  bool Ok() const { return m_socket != Os::INVALID_SOCKET && m_port != 0; }
  Os::SOCKET Get() const { return m_socket; }
  std::uint16_t Port() const { return m_port; }
  // Forgets the socket without closing it (a test closed it).
  Os::SOCKET Release() {
    Os::SOCKET s = m_socket;
    m_socket = Os::INVALID_SOCKET;
    return s;
  }

 protected:
  explicit OwnedSocket(int family) : m_socket(Os::socket(family, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP)) {}

  Os::SOCKET m_socket;
  std::uint16_t m_port = 0;
};

// A UDP socket bound to an ephemeral loopback port.
class UdpSocket : public OwnedSocket {
 public:
  UdpSocket() : OwnedSocket(Os::WS_AF_INET) {
    if (m_socket == Os::INVALID_SOCKET) return;
    Os::SOCKADDR_IN address = Loopback(0);
    if (Os::bind(m_socket, reinterpret_cast<Os::SOCKADDR*>(&address), sizeof address) != 0) return;
    int length = sizeof address;
    if (Os::getsockname(m_socket, reinterpret_cast<Os::SOCKADDR*>(&address), &length) != 0) return;
    m_port = Os::WS_ntohs(address.sin_port);
  }

  int SendTo(std::uint16_t port, const char* data, int length) const {
    Os::SOCKADDR_IN to = Loopback(port);
    return Os::sendto(m_socket, data, length, 0, reinterpret_cast<Os::SOCKADDR*>(&to), sizeof to);
  }

  int Receive(char* buffer, int length) const {
    Os::SOCKADDR_IN from{};
    int fromLength = sizeof from;
    return Os::recvfrom(m_socket, buffer, length, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength);
  }
};

constexpr Os::BYTE kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Os::BYTE kIPv4MappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};

// An IPv6 UDP socket that takes IPv4 traffic too (IPV6_V6ONLY off), bound to
// address on an ephemeral port. Not Ok where the machine has no IPv6
// loopback.
class DualStackUdpSocket : public OwnedSocket {
 public:
  explicit DualStackUdpSocket(const Os::BYTE (&address)[16]) : OwnedSocket(Os::WS_AF_INET6) {
    if (m_socket == Os::INVALID_SOCKET) return;
    const int off = 0;
    if (Os::setsockopt(m_socket, Os::WS_IPPROTO_IPV6, Os::WS_IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                       sizeof off) != 0) {
      return;
    }
    Os::SOCKADDR_IN6 local{};
    local.sin6_family = Os::WS_AF_INET6;
    std::memcpy(local.sin6_address, address, sizeof address);
    if (Os::bind(m_socket, reinterpret_cast<Os::SOCKADDR*>(&local), sizeof local) != 0) return;
    int length = sizeof m_address;
    if (Os::getsockname(m_socket, reinterpret_cast<Os::SOCKADDR*>(&m_address), &length) != 0) return;
    m_port = Os::WS_ntohs(m_address.sin6_port);
  }

  const Os::SOCKADDR_IN6& Address() const { return m_address; }

 private:
  Os::SOCKADDR_IN6 m_address{};
};

}  // namespace NetTest
