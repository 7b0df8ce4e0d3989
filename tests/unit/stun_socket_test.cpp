// CStunSocket on its own: borrowing and handing back a socket, argument
// checks, and the steps that need no server.
#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/os_net.h"
#include "support/seam_rules.h"
#include "runtime/strings.h"
#include "stun/stun_socket.h"

namespace {

using Os::Seam::Hook;

using NQelClient::CStunSocket;

constexpr Os::WCHAR server[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};

class StunSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::Seam::ResetAll();
    ASSERT_EQ(Os::WSAStartup(0x0202), 0);
    m_socket = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
    ASSERT_NE(m_socket, Os::INVALID_SOCKET);
  }
  void TearDown() override {
    if (m_socket != Os::INVALID_SOCKET) Os::closesocket(m_socket);
    Os::Seam::ResetAll();
  }
  Os::SOCKET m_socket = Os::INVALID_SOCKET;
};

TEST_F(StunSocketTest, AttachRefusesAnInvalidSocketAndASecondOne) {
  CStunSocket stun;
  EXPECT_EQ(stun.Attach(Os::INVALID_SOCKET), 0);
  ASSERT_EQ(stun.Attach(m_socket), 1);
  EXPECT_EQ(stun.Attach(m_socket), 0);
  EXPECT_EQ(stun.Detach(), 1);
  EXPECT_EQ(stun.Detach(), 0) << "nothing is held any more";
}

TEST_F(StunSocketTest, FailedEventSelectionKeepsTheAttachError) {
  CStunSocket stun;
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::WSAEventSelect, Os::WSAENOTSOCK, Os::SOCKET_ERROR));
  EXPECT_EQ(stun.Attach(m_socket), 0);
  EXPECT_EQ(Os::GetLastError(), Os::WSAENOTSOCK);
  EXPECT_EQ(stun.Detach(), 0);
}

TEST_F(StunSocketTest, DestroyedWhileAttachedLeavesTheSocketOpen) {
  {
    CStunSocket stun;
    ASSERT_EQ(stun.Attach(m_socket), 1);
    Os::SetLastError(1234);
  }
  EXPECT_EQ(Os::GetLastError(), 1234u) << "destruction kept the last-error value";
  Os::ULONG blocking = 0;
  CStunSocket again;
  EXPECT_EQ(again.Attach(m_socket), 1) << "the socket is still open";
  EXPECT_EQ(again.Detach(), 1);
  EXPECT_EQ(Os::ioctlsocket(m_socket, Os::WS_FIONBIO, &blocking), 0);
}

TEST_F(StunSocketTest, GetAddressChecksItsArgumentsFirst) {
  CStunSocket stun;
  ASSERT_EQ(stun.Attach(m_socket), 1);
  std::uint32_t address = 7;
  std::uint16_t port = 7;
  struct {
    const Os::WCHAR* server;
    std::uint32_t* address;
    std::uint16_t* port;
  } const cases[] = {{nullptr, &address, &port}, {server, nullptr, &port}, {server, &address, nullptr}};
  for (const auto& c : cases) {
    Os::SetLastError(0);
    EXPECT_EQ(stun.GetAddress(c.server, 3478, c.address, c.port, nullptr), 0);
    EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(address, 7u) << "outputs stay untouched";
  EXPECT_EQ(port, 7u);
  EXPECT_EQ(stun.Detach(), 1);
}

TEST_F(StunSocketTest, WaitWithoutASocketIsAnInternalError) {
  CStunSocket stun;
  Os::BYTE buffer[16];
  std::uint32_t size = sizeof buffer;
  CStunSocket::EWaitOutcome outcome = CStunSocket::EWaitOutcome::None;
  EXPECT_EQ(stun.WaitForDatagram(buffer, &size, &outcome), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
  size = 0;
  EXPECT_EQ(stun.WaitForDatagram(buffer, &size, &outcome), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
}

TEST_F(StunSocketTest, EncodingFailureIsOutOfMemory) {
  CStunSocket stun;
  ASSERT_EQ(stun.Attach(m_socket), 1);
  std::uint32_t address = 7;
  std::uint16_t port = 7;
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::MemAlloc, Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(stun.GetAddress(server, 3478, &address, &port, nullptr), 0);
  }
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(address, 0u) << "outputs are zeroed once the arguments passed";
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(stun.Detach(), 1);
}

TEST_F(StunSocketTest, TheCancelEventEndsTheFirstWait) {
  KivRT::CEvent cancel(1, 1, nullptr);
  CStunSocket stun;
  stun.SetCancelEvent(&cancel);
  ASSERT_EQ(stun.Attach(m_socket), 1);
  // A silent peer: nothing answers and no ICMP error comes back.
  const Os::SOCKET peer = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  Os::SOCKADDR_IN local{};
  local.sin_family = Os::WS_AF_INET;
  local.sin_address = Os::WS_htonl(0x7F000001);
  int length = sizeof local;
  ASSERT_EQ(Os::bind(peer, reinterpret_cast<Os::SOCKADDR*>(&local), sizeof local), 0);
  ASSERT_EQ(Os::getsockname(peer, reinterpret_cast<Os::SOCKADDR*>(&local), &length), 0);
  std::uint32_t address = 7;
  std::uint16_t port = 7;
  EXPECT_EQ(stun.GetAddress(server, Os::WS_ntohs(local.sin_port), &address, &port, nullptr), 0);
  EXPECT_EQ(Os::GetLastError(), 0x20010002u);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(stun.Detach(), 1);
  // The one request was sent all the same.
  char buffer[64];
  Os::SOCKADDR_IN from{};
  int fromLength = sizeof from;
  EXPECT_EQ(Os::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength), 20);
  Os::closesocket(peer);
}

}  // namespace
