// The tools' socket layer, on loopback: the same behaviour from the BSD
// sockets backend and the Winsock 2 one, which the server's loop and the
// probe's exchanges take for granted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/stun-codec/socket_endpoint.h"

namespace {

using StunKit::Endpoint;
using StunKit::kNoSocket;
using StunKit::Socket;

constexpr std::uint32_t kLoopback = 0x7F000001;

class SocketLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StunKit::StartNetworking(error)) << error;
  }
  void TearDown() override {
    for (const Socket s : m_sockets) StunKit::CloseSocket(s);
  }

  // A socket bound to 127.0.0.1 with a port of the system's choice.
  Socket Bound(Endpoint& local) {
    const Socket s = StunKit::OpenUdp();
    EXPECT_NE(s, kNoSocket) << StunKit::LastSocketError();
    m_sockets.push_back(s);
    EXPECT_TRUE(StunKit::Bind(s, Endpoint{kLoopback, 0})) << StunKit::LastSocketError();
    EXPECT_TRUE(StunKit::LocalEndpointOf(s, local));
    return s;
  }

  // The next datagram within a second, passing over errors the socket reports.
  long Next(Socket s, std::uint8_t* buffer, std::size_t size, Endpoint& from) {
    for (int round = 0; round < 10; ++round) {
      bool readable = false;
      if (StunKit::WaitReadable(&s, 1, 1000, &readable) <= 0) return StunKit::kNothingWaiting;
      const long n = StunKit::ReceiveFrom(s, buffer, size, from);
      if (n != StunKit::kErrorRead) return n;
    }
    return StunKit::kNothingWaiting;
  }

  std::vector<Socket> m_sockets;
};

TEST_F(SocketLayerTest, BindsLoopbackWithAPortOfItsOwn) {
  Endpoint local;
  Bound(local);
  EXPECT_EQ(local.address, kLoopback);
  EXPECT_NE(local.port, 0);
}

TEST_F(SocketLayerTest, ReadsNothingWithoutWaitingOnABlockingSocket) {
  // The library hands a socket back in blocking mode; the probe reads it
  // again afterwards and must not hang there.
  Endpoint local, from;
  const Socket s = Bound(local);
  std::uint8_t buffer[64];
  EXPECT_EQ(StunKit::ReceiveFrom(s, buffer, sizeof buffer, from), StunKit::kNothingWaiting);
}

TEST_F(SocketLayerTest, WaitEndsAtItsTimeoutWhenNothingComes) {
  Endpoint local;
  const Socket s = Bound(local);
  bool readable = true;
  const std::uint64_t start = StunKit::NowMs();
  EXPECT_EQ(StunKit::WaitReadable(&s, 1, 100, &readable), 0);
  const std::uint64_t waited = StunKit::NowMs() - start;
  EXPECT_FALSE(readable);
  EXPECT_GE(waited, 80u);  // generous: timer granularity
  EXPECT_LT(waited, 2000u);
}

TEST_F(SocketLayerTest, CarriesADatagramAndNamesItsSender) {
  Endpoint a, b;
  const Socket sa = Bound(a);
  const Socket sb = Bound(b);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(StunKit::SendTo(sa, bytes, sizeof bytes, b));
  // Two sockets, only the second one readable.
  const Socket both[] = {sa, sb};
  bool readable[2] = {true, false};
  ASSERT_EQ(StunKit::WaitReadable(both, 2, 1000, readable), 1);
  EXPECT_FALSE(readable[0]);
  EXPECT_TRUE(readable[1]);
  std::uint8_t buffer[64];
  Endpoint from;
  ASSERT_EQ(StunKit::ReceiveFrom(sb, buffer, sizeof buffer, from), static_cast<long>(sizeof bytes));
  EXPECT_EQ(from, a);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + sizeof bytes), std::vector<std::uint8_t>(bytes, bytes + 5));
  EXPECT_EQ(StunKit::ReceiveFrom(sb, buffer, sizeof buffer, from), StunKit::kNothingWaiting);
}

TEST_F(SocketLayerTest, AnIcmpErrorOfAnEarlierSendDoesNotHideTheNextDatagram) {
  // A send to a port nobody holds, then a real datagram: Windows would fail
  // the next receive with WSAECONNRESET, Linux passes the error by.
  Endpoint a, b, gone;
  const Socket sa = Bound(a);
  const Socket sb = Bound(b);
  const Socket closed = StunKit::OpenUdp();
  ASSERT_TRUE(StunKit::Bind(closed, Endpoint{kLoopback, 0}));
  ASSERT_TRUE(StunKit::LocalEndpointOf(closed, gone));
  StunKit::CloseSocket(closed);
  const std::uint8_t probe[] = {9};
  StunKit::SendTo(sa, probe, sizeof probe, gone);
  const std::uint8_t bytes[] = {7, 7};
  ASSERT_TRUE(StunKit::SendTo(sb, bytes, sizeof bytes, a));
  std::uint8_t buffer[64];
  Endpoint from;
  bool readable = false;
  ASSERT_EQ(StunKit::WaitReadable(&sa, 1, 1000, &readable), 1);
  EXPECT_EQ(StunKit::ReceiveFrom(sa, buffer, sizeof buffer, from), 2);
  EXPECT_EQ(from, b);
}

TEST_F(SocketLayerTest, ManySocketsWaitTogether) {
  // More sockets than the wait keeps on its stack (the probe's diagnosis of
  // several servers waits on three sockets per server).
  std::vector<Socket> sockets;
  std::vector<Endpoint> ends(12);
  for (auto& e : ends) sockets.push_back(Bound(e));
  const std::uint8_t bytes[] = {1};
  ASSERT_TRUE(StunKit::SendTo(sockets[0], bytes, sizeof bytes, ends[11]));
  bool readable[12] = {};
  ASSERT_EQ(StunKit::WaitReadable(sockets.data(), sockets.size(), 1000, readable), 1);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(readable[i], i == 11) << i;
}

TEST_F(SocketLayerTest, AWildcardSocketTellsTheAddressADatagramWentTo) {
  const Socket wild = StunKit::OpenUdp();
  ASSERT_NE(wild, kNoSocket);
  m_sockets.push_back(wild);
  ASSERT_TRUE(StunKit::ReportDestination(wild));
  ASSERT_TRUE(StunKit::Bind(wild, Endpoint{0, 0}));
  Endpoint bound, a;
  ASSERT_TRUE(StunKit::LocalEndpointOf(wild, bound));
  const Socket sa = Bound(a);
  const std::uint8_t bytes[] = {3, 1, 4};
  ASSERT_TRUE(StunKit::SendTo(sa, bytes, sizeof bytes, Endpoint{kLoopback, bound.port}));
  bool readable = false;
  ASSERT_EQ(StunKit::WaitReadable(&wild, 1, 1000, &readable), 1);
  std::uint8_t buffer[64];
  Endpoint from;
  std::uint32_t destination = 0;
  ASSERT_EQ(StunKit::ReceiveWithDestination(wild, buffer, sizeof buffer, from, destination), 3);
  EXPECT_EQ(from, a);
  EXPECT_EQ(destination, kLoopback);
  // And the answer leaves from that address.
  ASSERT_TRUE(StunKit::SendFromAddress(wild, bytes, sizeof bytes, a, kLoopback));
  EXPECT_EQ(Next(sa, buffer, sizeof buffer, from), 3);
  EXPECT_EQ(from, (Endpoint{kLoopback, bound.port}));
}

struct AddressCase {
  const char* text;
  bool ok;
  std::uint32_t address;
};

TEST(SocketLayerAddress, ParsesDottedIpv4Only) {
  std::string error;
  ASSERT_TRUE(StunKit::StartNetworking(error));
  const AddressCase cases[] = {
      {"127.0.0.1", true, 0x7F000001}, {"0.0.0.0", true, 0},       {"255.255.255.255", true, 0xFFFFFFFF},
      {"192.0.2.10", true, 0xC000020A}, {"256.0.0.1", false, 0},   {"1.2.3", false, 0},
      {"", false, 0},                   {"::1", false, 0},         {"example", false, 0},
      {"1.2.3.4 ", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t address = 0;
    EXPECT_EQ(StunKit::ParseAddress(c.text, address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

TEST(SocketLayerRandom, GivesDifferentBytesEachTime) {
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(StunKit::RandomBytes(a, sizeof a));
  ASSERT_TRUE(StunKit::RandomBytes(b, sizeof b));
  EXPECT_NE(std::vector<std::uint8_t>(a, a + 16), std::vector<std::uint8_t>(b, b + 16));
}

}  // namespace
