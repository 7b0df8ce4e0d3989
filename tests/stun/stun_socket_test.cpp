// CStunSocket on its own: borrowing and handing back a socket, argument
// checks, the steps that need no server and the senders a wait takes.
#include <gtest/gtest.h>

#include <string>

#include "support/net_test_support.h"
#include "platform/os.h"
#include "platform/os_net.h"
#include "qelclient.h"
#include "runtime/strings.h"
#include "stun/stun_socket.h"
#include "stun_socket_test_peer.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using NQelClient::CStunSocket;
using Peer = NQelClient::CStunSocketTestPeer;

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
  Peer::EWaitOutcome outcome = Peer::EWaitOutcome::None;
  EXPECT_EQ(Peer::WaitForDatagram(stun, buffer, &size, &outcome, 0), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
  size = 0;
  EXPECT_EQ(Peer::WaitForDatagram(stun, buffer, &size, &outcome, 0), 0);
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
  EXPECT_EQ(Os::GetLastError(), static_cast<Os::DWORD>(QELC_ERROR_INTERRUPTED));
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(stun.Detach(), 1);
  // The one request was sent all the same.
  char buffer[64];
  Os::SOCKADDR_IN from{};
  int fromLength = sizeof from;
  EXPECT_EQ(Os::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength), 20);
  Os::closesocket(peer);
}

// Senders on an IPv6 host socket: an IPv4 one reaches a dual-stack socket as
// its IPv4-mapped address and counts as IPv4; any other IPv6 sender ends the
// wait with a reason.
struct CSenderCase {
  const char* name;
  const Os::BYTE (&hostAddress)[16];
  bool ipv4Sender;  // else the sender is ::1
  int result;
  Os::DWORD error;
};

const CSenderCase kSenders[] = {
    {"IPv4MappedIsTaken", NetTest::kIPv4MappedLoopback, true, 1, 0},
    {"IPv6LoopbackIsRefused", NetTest::kIPv6Loopback, false, 0, Os::WSAEAFNOSUPPORT},
};

class StunSocketSenderTest : public ::testing::TestWithParam<CSenderCase> {
 protected:
  void SetUp() override { Os::Seam::ResetAll(); }
};

TEST_P(StunSocketSenderTest, OnAnIPv6HostSocket) {
  const CSenderCase& c = GetParam();
  NetTest::DualStackUdpSocket host(c.hostAddress);
  if (!host.Ok()) GTEST_SKIP() << "no IPv6 loopback here (error " << Os::GetLastError() << ")";
  const char datagram[] = "twenty bytes or more";
  if (c.ipv4Sender) {
    NetTest::UdpSocket sender;
    ASSERT_EQ(sender.SendTo(host.Port(), datagram, sizeof datagram), static_cast<int>(sizeof datagram));
  } else {
    NetTest::DualStackUdpSocket sender(NetTest::kIPv6Loopback);
    ASSERT_TRUE(sender.Ok());
    ASSERT_EQ(Os::sendto(sender.Get(), datagram, sizeof datagram, 0,
                         reinterpret_cast<const Os::SOCKADDR*>(&host.Address()), sizeof host.Address()),
              static_cast<int>(sizeof datagram));
  }
  CStunSocket stun;
  ASSERT_EQ(stun.Attach(host.Get()), 1);
  Os::BYTE buffer[64];
  std::uint32_t size = sizeof buffer;
  Peer::EWaitOutcome outcome = Peer::EWaitOutcome::None;
  Os::SetLastError(0xDEAD);
  EXPECT_EQ(Peer::WaitForDatagram(stun, buffer, &size, &outcome, 2000), c.result);
  if (c.result != 0) {
    EXPECT_EQ(outcome, Peer::EWaitOutcome::Datagram);
    EXPECT_EQ(size, sizeof datagram);
  } else {
    EXPECT_EQ(Os::GetLastError(), c.error);
  }
  EXPECT_EQ(stun.Detach(), 1);
}

INSTANTIATE_TEST_SUITE_P(Each, StunSocketSenderTest, ::testing::ValuesIn(kSenders),
                         TestSupport::CaseName());

}  // namespace
