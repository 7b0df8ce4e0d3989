// The probe's transaction engine on loopback, with the test playing the
// server by hand: which datagram counts as whose answer, whenever it comes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_net.h"
#include "tools/probe/probe_transact.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace {

using StunKit::Endpoint;
using StunKit::kNoSocket;
using StunKit::Socket;

constexpr std::uint32_t kLoopback = 0x7F000001;

class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StunKit::StartNetworking(error)) << error;
    server = Bound(serverAt);
    client = Bound(clientAt);
  }
  void TearDown() override {
    for (const Socket s : m_sockets) StunKit::CloseSocket(s);
  }

  Socket Bound(Endpoint& local) {
    const Socket s = StunKit::OpenUdp();
    EXPECT_NE(s, kNoSocket);
    m_sockets.push_back(s);
    EXPECT_TRUE(StunKit::Bind(s, Endpoint{kLoopback, 0}));
    EXPECT_TRUE(StunKit::LocalEndpointOf(s, local));
    return s;
  }

  // Every request copy waiting at the server (the last within a second).
  std::vector<std::vector<std::uint8_t>> Copies(std::size_t atLeast) {
    std::vector<std::vector<std::uint8_t>> copies;
    std::uint8_t buffer[2048];
    while (true) {
      bool readable = false;
      if (StunKit::WaitReadable(&server, 1, copies.size() < atLeast ? 1000 : 0, &readable) <= 0) return copies;
      Endpoint from;
      const long n = StunKit::ReceiveFrom(server, buffer, sizeof buffer, from);
      if (n > 0) copies.emplace_back(buffer, buffer + n);
    }
  }

  // An answer to the copy: its header as a Binding Response, from the server.
  void Answer(const std::vector<std::uint8_t>& copy, const Endpoint& to) {
    std::vector<std::uint8_t> answer(copy.begin(), copy.begin() + StunKit::kHeaderSize);
    answer[0] = 0x01;
    answer[1] = 0x01;
    answer[2] = answer[3] = 0;
    ASSERT_TRUE(StunKit::SendTo(server, answer.data(), answer.size(), to));
  }

  Socket server = kNoSocket, client = kNoSocket;
  Endpoint serverAt, clientAt;

 private:
  std::vector<Socket> m_sockets;
};

// Each copy has an ID of its own; an answer to an earlier copy, arriving in
// a later wait, still counts for its request, and once however often it
// comes; one with an ID never sent is a stray.
TEST_F(TransactTest, LateAnswersCountForTheirOwnRequestOnce) {
  Probe::CTransactions x;
  int strays = 0;
  x.onStray = [&](Socket, const std::uint8_t*, std::size_t, const Endpoint&) { ++strays; };
  const std::size_t first = x.Add(client, serverAt, Probe::FormRequest(Probe::Form::Classic, 0));
  x.Run(3 * Probe::kResendMs / 2);  // two copies, no answer yet
  x.Stop(first);
  const auto copies = Copies(2);
  ASSERT_GE(copies.size(), 2u);
  EXPECT_FALSE(Probe::SameTransaction(copies[0].data(), copies[0].size(), copies[1].data(), copies[1].size()));
  EXPECT_FALSE(x[first].answered());

  Answer(copies[0], clientAt);
  Answer(copies[0], clientAt);  // duplicated on the way
  std::vector<std::uint8_t> foreign = copies[0];
  foreign[10] ^= 0x5A;
  Answer(foreign, clientAt);
  const std::size_t second = x.Add(client, serverAt, Probe::FormRequest(Probe::Form::Classic, 0));
  x.Run(5000, [&] { return x[first].answered() && strays > 0; });
  ASSERT_TRUE(x[first].answered());
  x.Run(200, [] { return false; });  // room for the duplicate to be read
  EXPECT_EQ(x[first].answers.size(), 1u);
  EXPECT_EQ(x[first].answers[0].sentMs, x[first].firstSendMs);  // matched to the copy it answers
  EXPECT_EQ(x[first].answers[0].from, serverAt);
  EXPECT_EQ(strays, 1);
  EXPECT_FALSE(x[second].answered());
  ASSERT_TRUE(x.RttMs().has_value());
}

// An answer counts on the sending socket or the one named for it, and
// nowhere else: a request whose answer is redirected, or the hairpin's.
TEST_F(TransactTest, AnswersLandWhereTheyMay) {
  Endpoint otherAt, thirdAt;
  const Socket other = Bound(otherAt);
  const Socket third = Bound(thirdAt);
  Probe::CTransactions x;
  int strays = 0;
  x.onStray = [&](Socket s, const std::uint8_t*, std::size_t, const Endpoint&) { strays += s == third ? 1 : 100; };
  const std::size_t redirected = x.Add(client, serverAt, Probe::FormRequest(Probe::Form::Newer, 0), other, 1);
  const std::size_t plain = x.Add(third, serverAt, Probe::FormRequest(Probe::Form::Classic, 0), kNoSocket, 1);
  x.Run(50, [] { return false; });
  const auto copies = Copies(2);
  ASSERT_EQ(copies.size(), 2u);  // one each: maxSends
  for (const auto& copy : copies) {
    if (Probe::SameTransaction(copy.data(), copy.size(), x[redirected].request.data(), x[redirected].request.size())) {
      Answer(copy, otherAt);
      Answer(copy, thirdAt);  // not where its answers go
    }
  }
  x.Run(5000, [&] { return x[redirected].answered() && strays > 0; });
  EXPECT_TRUE(x[redirected].AnsweredOn(other));
  EXPECT_FALSE(x[redirected].AnsweredOn(client));
  EXPECT_EQ(strays, 1);
  EXPECT_FALSE(x[plain].answered());
}

// An error a socket reports in place of a datagram (on a connected socket,
// the port unreachable for a copy sent to a closed port) goes to onError
// and answers nothing: the report's ICMP test reads it so.
TEST_F(TransactTest, AnErrorInPlaceOfADatagramAnswersNothing) {
#if defined(_WIN32)
  GTEST_SKIP() << "the socket layer turns Winsock's reports of port unreachable off";
#else
  Endpoint closedAt;
  const Socket gone = StunKit::OpenUdp();
  ASSERT_NE(gone, kNoSocket);
  ASSERT_TRUE(StunKit::Bind(gone, Endpoint{kLoopback, 0}));
  ASSERT_TRUE(StunKit::LocalEndpointOf(gone, closedAt));
  StunKit::CloseSocket(gone);  // a port that nothing listens on
  ASSERT_TRUE(StunKit::Connect(client, closedAt));
  Probe::CTransactions x;
  int errors = 0;
  x.onError = [&](Socket s) { errors += s == client ? 1 : 100; };
  const std::size_t id = x.Add(client, closedAt, Probe::FormRequest(Probe::Form::Classic, 0), kNoSocket, 1);
  x.Run(5000, [&] { return errors > 0; });
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(x[id].answered());
#endif
}

}  // namespace
