// The binding request end to end: the exported functions against the
// project's STUN server running as a separate process on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/os_net.h"
#include "qelclient.h"
#include "stun/stun_socket.h"
#include "support/case_name.h"
#include "support/seam_rules.h"
#include "support/wine_host.h"
#include "tests/e2e/stun_server_process.h"
#include "support/net_test_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "support/host_sockets.h"
#endif

namespace {

using Os::Seam::Hook;
using TestSupport::RunningUnderWine;

using Clock = std::chrono::steady_clock;
using WString = std::basic_string<Os::WCHAR>;

constexpr std::uint32_t kNoAnswer = QELC_ERROR_NO_ANSWER;
constexpr std::uint32_t kInterrupted = QELC_ERROR_INTERRUPTED;
using NetTest::kLoopback;
using NQelClient::CStunSocket;

WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct COutcome {
  int result = -1;
  std::uint32_t error = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  long long ms = 0;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::Seam::ResetAll();
    ASSERT_EQ(Os::WSAStartup(0x0202), 0);
    ASSERT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &m_client), 1);
    m_socket = OpenSocket();
    ASSERT_NE(m_socket, Os::INVALID_SOCKET);
  }

  void TearDown() override {
    if (m_client != 0) QELC_Free(m_client);
    if (m_socket != Os::INVALID_SOCKET) Os::closesocket(m_socket);
    Os::Seam::ResetAll();
  }

  static Os::SOCKET OpenSocket() {
    const Os::SOCKET s = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
    if (s == Os::INVALID_SOCKET) return s;
    Os::SOCKADDR_IN local{};
    local.sin_family = Os::WS_AF_INET;
    local.sin_address = Os::WS_htonl(kLoopback);
    if (Os::bind(s, reinterpret_cast<Os::SOCKADDR*>(&local), sizeof local) != 0) {
      Os::closesocket(s);
      return Os::INVALID_SOCKET;
    }
    return s;
  }

  static std::uint16_t LocalPort(Os::SOCKET s) {
    Os::SOCKADDR_IN local{};
    int length = sizeof local;
    Os::getsockname(s, reinterpret_cast<Os::SOCKADDR*>(&local), &length);
    return Os::WS_ntohs(local.sin_port);
  }

  void StartServer(const std::vector<std::string>& options) {
    std::string error;
    ASSERT_TRUE(m_server.Start(options, error)) << error;
  }

  COutcome Run(const std::string& server = "127.0.0.1", std::uint16_t port = 0) {
    const WString name = Wide(server);
    COutcome o;
    Os::SetLastError(0xDEADu);
    const auto start = Clock::now();
    o.result = QELC_GetAddress(m_client, name.c_str(), port != 0 ? port : m_server.Port(), m_socket, &o.address,
                               &o.port);
    o.error = Os::GetLastError();
    o.ms = MsSince(start);
    return o;
  }

  // The sends of an answered call that took `ms`: one per attempt begun by
  // then, give or take the instant of the answer. A server that the
  // machine's load held up past a resend has the later sends too; a library
  // that resent early, or kept sending after the answer, is caught.
  void ExpectSendsOfACallThatTook(long long ms) {
    const auto begun = [](long long at) {
      std::size_t count = 0;
      long long start = 0;
      for (const std::uint32_t wait : CStunSocket::kAttemptWaits) {
        if (start > at) break;
        ++count;
        start += wait;
      }
      return std::max<std::size_t>(count, 1);
    };
    const std::size_t least = begun(ms - 10), most = begun(ms + 10);
    m_server.WaitForRequests(least, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // for a send that should not come
    const std::size_t seen = m_server.Requests().size();
    EXPECT_GE(seen, least) << "sends of a call that took " << ms << " ms";
    EXPECT_LE(seen, most) << "sends of a call that took " << ms << " ms";
  }

  // The phrase size that QELC_GetServerErrorPhrase reports.
  std::uint32_t PhraseSize() {
    std::uint32_t size = 0xFFFFu;
    EXPECT_EQ(QELC_GetServerErrorPhrase(m_client, nullptr, &size), 1);
    return size;
  }

  // The host's socket is open and blocking: a receive waits for a datagram
  // that another socket sends a little later.
  void ExpectOpenAndBlocking() {
    const std::uint16_t port = LocalPort(m_socket);
    std::thread sender([port] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Os::SOCKET s = OpenSocket();
      Os::SOCKADDR_IN to{};
      to.sin_family = Os::WS_AF_INET;
      to.sin_port = Os::WS_htons(port);
      to.sin_address = Os::WS_htonl(kLoopback);
      Os::sendto(s, "wake", 4, 0, reinterpret_cast<Os::SOCKADDR*>(&to), sizeof to);
      Os::closesocket(s);
    });
    // Late answers to earlier sends of the call may still be queued; the
    // receive must then block until the wake-up datagram comes.
    const auto start = Clock::now();
    int n = 0;
    for (int i = 0; i < 32; ++i) {
      char buffer[2048];
      Os::SOCKADDR_IN from{};
      int fromLength = sizeof from;
      n = Os::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength);
      if (n < 0 || (n == 4 && std::string(buffer, 4) == "wake")) break;
    }
    const long long waited = MsSince(start);
    sender.join();
    EXPECT_EQ(n, 4) << "receive failed with " << Os::GetLastError() << ": the socket is not open and blocking";
    EXPECT_GE(waited, 200) << "the receive returned at once: the socket was left non-blocking";
  }

  std::uint64_t m_client = 0;
  Os::SOCKET m_socket = Os::INVALID_SOCKET;
  QelcTest::CStunServerProcess m_server;
};


// When each send of an unanswered call starts, counted from the first, and
// when the call gives up; the time spent sending is left out.
long long SendOffset(std::size_t send) {
  long long offset = 0;
  for (std::size_t i = 0; i < send; ++i) offset += CStunSocket::kAttemptWaits[i];
  return offset;
}
const long long kWholeSchedule = SendOffset(CStunSocket::kAttempts);

// The cases that wait out the whole schedule live in suites named
// LongSchedule*, so that the test list can run each of them on its own.
class LongScheduleTest : public BindingTest {};

TEST_F(LongScheduleTest, WithoutAnswerSendsEveryAttemptAndGivesUp) {
  StartServer({"--script", "silent"});
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kNoAnswer);
  EXPECT_EQ(o.address, 0u);
  EXPECT_EQ(o.port, 0u);
  // Generous: a loaded machine only ever makes a wait longer.
  EXPECT_GE(o.ms, kWholeSchedule - 100);
  EXPECT_LE(o.ms, kWholeSchedule + 3500);
  const auto requests = m_server.WaitForRequests(CStunSocket::kAttempts, 2000);
  ASSERT_EQ(requests.size(), CStunSocket::kAttempts);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].id, requests[0].id) << "every send of a call carries the same transaction ID";
    const long long offset = static_cast<long long>(requests[i].ms - requests[0].ms);
    EXPECT_GE(offset, SendOffset(i) - 20) << "send " << i + 1;
    // Each wait may overrun on a loaded machine, and overruns add up.
    EXPECT_LE(offset, SendOffset(i) + 150 + 60 * static_cast<long long>(i)) << "send " << i + 1;
  }
  ExpectOpenAndBlocking();
}

// Sends that fail do not end the call, but when none of them left the
// socket their reason is the call's, not a silent server's.
struct CSendFailureCase {
  const char* name;
  const char* server;     // the server's name; the bundled server answers nothing
  int failedSends;        // sends made to fail from the seam, from the first on; 0 for none
  std::uint32_t error;    // what the call ends with
};
const CSendFailureCase kSendFailures[] = {
    // Not allowed without SO_BROADCAST: the system refuses every send.
    {"BroadcastWithoutSoBroadcast", "255.255.255.255", 0, Os::WSAEACCES},
    {"EverySendFails", "127.0.0.1", -1, Os::WSAENETUNREACH},
    // One send that went out may have reached a server that kept silent.
    {"OnlyTheLastSendGoesOut", "127.0.0.1", static_cast<int>(CStunSocket::kAttempts) - 1, kNoAnswer},
};

class LongScheduleSendFailureTest : public BindingTest, public ::testing::WithParamInterface<CSendFailureCase> {};

TEST_P(LongScheduleSendFailureTest, WaitsTheWholeScheduleAndEndsWithTheCause) {
  const CSendFailureCase& c = GetParam();
  StartServer({"--script", "silent"});
  std::unique_ptr<Os::Seam::ScopedRule> failing;
  if (c.failedSends != 0) {
    failing = std::make_unique<Os::Seam::ScopedRule>(
        Os::Seam::FailCall(Hook::sendto, Os::WSAENETUNREACH, Os::SOCKET_ERROR, 0, c.failedSends));
  }
  COutcome o;
  {
    // Checked first, so that it sees the failed sends too.
    Os::Seam::ScopedRule counted(Os::Seam::CountCalls(Hook::sendto));
    o = Run(c.server);
    EXPECT_EQ(counted.Calls(), CStunSocket::kAttempts);
  }
  failing.reset();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, c.error);
  EXPECT_GE(o.ms, kWholeSchedule - 100) << "a failed send still waits out its attempt";
  EXPECT_LE(o.ms, kWholeSchedule + 3500);
  ExpectOpenAndBlocking();
}

INSTANTIATE_TEST_SUITE_P(Each, LongScheduleSendFailureTest, ::testing::ValuesIn(kSendFailures),
                         TestSupport::CaseName());

TEST_F(BindingTest, AnswerAfter150MsIsTakenInTheSecondAttempt) {
  StartServer({"--delay", "150"});
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, LocalPort(m_socket));
  EXPECT_LT(o.ms, 1000);
  EXPECT_GE(o.ms, 140) << "the answer is held 150 ms";
  ExpectSendsOfACallThatTook(o.ms);
  EXPECT_EQ(PhraseSize(), 0u);
  ExpectOpenAndBlocking();
}

// Datagrams that are never the answer: alone they run the schedule out.
struct CDroppedCase {
  const char* name;
  const char* script;
};
const CDroppedCase kDropped[] = {
    {"NoMappedAddress", "no-mapped"}, {"ForeignTransactionId", "foreign"}, {"Under20Bytes", "short"},
    {"Error420", "error=420"},        {"Junk", "junk"},                    {"Empty", "empty"},
};

class LongScheduleDroppedTest : public BindingTest, public ::testing::WithParamInterface<CDroppedCase> {};

TEST_P(LongScheduleDroppedTest, AloneRunsTheScheduleOut) {
  StartServer({"--script", GetParam().script, "--phrase", "Unknown Attribute"});
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kNoAnswer);
  EXPECT_GE(o.ms, kWholeSchedule - 100);
  EXPECT_EQ(m_server.WaitForRequests(CStunSocket::kAttempts, 2000).size(), CStunSocket::kAttempts);
  EXPECT_EQ(PhraseSize(), 0u) << "a dropped error answer left its phrase";
  ExpectOpenAndBlocking();
}

INSTANTIATE_TEST_SUITE_P(Each, LongScheduleDroppedTest, ::testing::ValuesIn(kDropped),
                         TestSupport::CaseName());

TEST_F(BindingTest, DroppedDatagramsKeepTheAttemptWaitingForTheAnswer) {
  StartServer({"--script", "short+foreign+junk+no-mapped+error=420+empty+ok", "--phrase", "Unknown Attribute"});
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, LocalPort(m_socket));
  EXPECT_LT(o.ms, 1000);
  ExpectSendsOfACallThatTook(o.ms);
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, AnswerFromAnotherAddressIsTaken) {
  StartServer({"--script", "second"});
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, LocalPort(m_socket));
}

TEST_F(BindingTest, DualStackSocketTakesTheAnswerFromItsIPv4MappedSender) {
  // An IPv6 host socket that takes IPv4 traffic: the server's answer comes
  // from ::ffff:127.0.0.1.
  NetTest::DualStackUdpSocket dual(NetTest::kIPv4MappedLoopback);
  ASSERT_TRUE(dual.Ok()) << "error " << Os::GetLastError();
  const std::uint16_t port = dual.Port();
  Os::closesocket(m_socket);
  m_socket = dual.Release();
  StartServer({});
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, port);
}

TEST_F(BindingTest, ServerAnswersAfterAFloodOfJunkAndRequests) {
  StartServer({"--script", "ok+junk+short"});
  const Os::SOCKET flood = OpenSocket();
  ASSERT_NE(flood, Os::INVALID_SOCKET);
  Os::SOCKADDR_IN to{};
  to.sin_family = Os::WS_AF_INET;
  to.sin_port = Os::WS_htons(m_server.Port());
  to.sin_address = Os::WS_htonl(kLoopback);
  char datagram[600] = {};
  unsigned seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int length = static_cast<int>(seed % sizeof datagram);
    for (int k = 0; k < length; ++k) datagram[k] = static_cast<char>(seed >> (k % 24));
    if (i % 2 == 0 && length >= 20) {  // a Binding Request with a lying length or an honest one
      datagram[0] = 0;
      datagram[1] = 1;
      datagram[2] = 0;
      datagram[3] = (i % 4 == 0) ? 0 : static_cast<char>(seed);
    }
    Os::sendto(flood, datagram, length, 0, reinterpret_cast<Os::SOCKADDR*>(&to), sizeof to);
  }
  Os::closesocket(flood);
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.port, LocalPort(m_socket));
}

TEST_F(BindingTest, EachCallDrawsANewTransactionId) {
  StartServer({});
  ASSERT_EQ(Run().result, 1);
  ExpectOpenAndBlocking();
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.port, LocalPort(m_socket));
  const auto requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].id, requests[1].id);
}

TEST_F(BindingTest, TransactionIdFallsBackToAGuid) {
  StartServer({});
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::CryptAcquireContextW, Os::NTE_PROV_TYPE_NOT_DEF));
  const COutcome o = Run();
  EXPECT_GE(rule.Injections(), 1u);
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  const auto requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].id, std::string(32, '0'));
}

TEST_F(BindingTest, NoTransactionIdSendsNothing) {
  StartServer({});
  Os::Seam::ScopedRule random(Os::Seam::FailCall(Hook::CryptAcquireContextW, Os::NTE_BAD_KEYSET));
  Os::Seam::ScopedRule guid(Os::Seam::FailCall(Hook::CoCreateGuid, 0, static_cast<std::intptr_t>(-2147467259)));
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, Os::NTE_BAD_KEYSET) << "the random source's reason";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_server.Requests().size(), 0u);
  ExpectOpenAndBlocking();
}

// Error answers other than 420 end the call at once; the phrase is kept.
struct CErrorCase {
  const char* name;
  std::vector<std::string> options;
  std::uint32_t error;
  std::uint32_t phraseSize;  // bytes, terminator included
  std::u16string phrase;
};

class ServerErrorTest : public BindingTest, public ::testing::WithParamInterface<CErrorCase> {};

TEST_P(ServerErrorTest, EndsTheCallAtOnceAndKeepsThePhrase) {
  const CErrorCase& c = GetParam();
  StartServer(c.options);
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.address, 0u);
  EXPECT_LT(o.ms, 1000) << "ended at once, not after the schedule";
  ExpectSendsOfACallThatTook(o.ms);
  ASSERT_EQ(PhraseSize(), c.phraseSize);
  std::vector<Os::WCHAR> buffer(c.phraseSize / 2 + 4, 0x7777);
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size() * 2);
  ASSERT_EQ(QELC_GetServerErrorPhrase(m_client, buffer.data(), &size), 1);
  EXPECT_EQ(size, c.phraseSize);
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.begin() + c.phrase.size()), c.phrase);
  EXPECT_EQ(buffer[c.phrase.size()], 0) << "terminator";
  ExpectOpenAndBlocking();

  // The next request that passes its checks clears the phrase, whatever its end.
  const COutcome zero = Run("0.0.0.0");
  EXPECT_EQ(zero.result, 0);
  EXPECT_EQ(PhraseSize(), 0u);
}

const CErrorCase kErrors[] = {
    {"Code430WithPhrase", {"--script", "error", "--error", "430", "--phrase", "Stale Creds"},
     QELC_ERROR_SERVER_BASE + 430u, 24, u"Stale Creds"},
    {"Code430WithoutPhrase", {"--script", "error", "--error", "430"}, QELC_ERROR_SERVER_BASE + 430u, 2, u""},
    {"Code600AfterA420", {"--script", "error=420+error=600", "--phrase", "Global Fail"},
     QELC_ERROR_SERVER_BASE + 600u, 24, u"Global Fail"},
    {"Code100", {"--script", "error=100", "--phrase", "Odd"}, QELC_ERROR_SERVER_BASE + 100u, 8, u"Odd"},
};
INSTANTIATE_TEST_SUITE_P(Each, ServerErrorTest, ::testing::ValuesIn(kErrors),
                         TestSupport::CaseName());

TEST_F(BindingTest, SuccessAfterAnErrorLeavesNoPhrase) {
  StartServer({"--script", "error,ok", "--error", "430", "--phrase", "Stale Creds"});
  EXPECT_EQ(Run().error, QELC_ERROR_SERVER_BASE + 430u);
  EXPECT_EQ(PhraseSize(), 24u);
  ASSERT_EQ(Run().result, 1);
  EXPECT_EQ(PhraseSize(), 0u);
}

TEST_F(BindingTest, ShutdownFromAnotherThreadEndsAWaitingCall) {
  StartServer({"--script", "silent"});
  std::atomic<int> shutdownResult{-1};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    shutdownResult = QELC_Shutdown(m_client);
  });
  const COutcome o = Run();
  other.join();
  EXPECT_EQ(shutdownResult.load(), 1);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kInterrupted);
  EXPECT_GE(o.ms, 350);
  EXPECT_LT(o.ms, 2500);
  EXPECT_EQ(PhraseSize(), 0u);
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, InstanceShutDownBeforeTheCallStillSendsOnce) {
  StartServer({"--script", "silent"});
  ASSERT_EQ(QELC_Shutdown(m_client), 1);
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kInterrupted);
  EXPECT_LT(o.ms, 1000);
  EXPECT_EQ(m_server.WaitForRequests(1, 2000).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_server.Requests().size(), 1u);
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, FreeDuringACallReturnsAtOnceAndTheCallCompletes) {
  StartServer({"--delay", "700", "--drop", "0"});
  std::atomic<int> freeResult{-1};
  std::atomic<bool> callDone{false};
  std::atomic<bool> freeBeforeCallEnded{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    freeResult = QELC_Free(m_client);
    freeBeforeCallEnded = !callDone.load();
  });
  const COutcome o = Run();
  callDone = true;
  other.join();
  EXPECT_EQ(freeResult.load(), 1);
  EXPECT_TRUE(freeBeforeCallEnded.load()) << "QELC_Free waited for the running call";
  EXPECT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.port, LocalPort(m_socket));
  // The handle is gone for every later call.
  EXPECT_EQ(QELC_Free(m_client), 0);
  m_client = 0;
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, PortUnreachableEndsTheCallWith10054) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not report ICMP port-unreachable on UDP sockets";
  const std::uint16_t closedPort = QelcTest::UnusedLoopbackPort();
  ASSERT_NE(closedPort, 0);
  const COutcome o = Run("127.0.0.1", closedPort);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAECONNRESET));
  EXPECT_LT(o.ms, 1000);
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, OversizedDatagramEndsTheCallWith10040) {
  StartServer({"--script", "oversized"});
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAEMSGSIZE));
  EXPECT_LT(o.ms, 1000);
  ExpectOpenAndBlocking();
}

// The socket calls of the transaction, failed through the seam on the
// calling thread only (the server is another process anyway).

// A failed send does not end the call: its attempt is waited out, and the
// next send is answered.
TEST_F(BindingTest, FailedSendStillWaitsOutItsAttempt) {
  StartServer({});
  Os::Seam::ScopedRule rule(Os::Seam::OnThisThread(
      Os::Seam::FailCall(Hook::sendto, Os::WSAENETUNREACH, Os::SOCKET_ERROR, /*skip=*/0, /*times=*/1)));
  const COutcome o = Run();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, LocalPort(m_socket));
  EXPECT_GE(o.ms, static_cast<long long>(CStunSocket::kAttemptWaits[0]) - 20)
      << "the attempt of the failed send was cut short";
  EXPECT_EQ(m_server.WaitForRequests(1, 2000).size(), 1u) << "only the second send went out";
}

// When no send goes out, the reason the caller reads is the last send's.
TEST_F(LongScheduleTest, NoSendGoesOutEndsWithTheLastSendsError) {
  StartServer({"--script", "silent"});
  Os::Seam::ScopedRule earlier(Os::Seam::OnThisThread(Os::Seam::FailCall(
      Hook::sendto, Os::WSAENETUNREACH, Os::SOCKET_ERROR, 0, static_cast<int>(CStunSocket::kAttempts) - 1)));
  Os::Seam::ScopedRule last(Os::Seam::OnThisThread(
      Os::Seam::FailCall(Hook::sendto, Os::WSAEACCES, Os::SOCKET_ERROR, CStunSocket::kAttempts - 1)));
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, Os::WSAEACCES);
  EXPECT_GE(o.ms, kWholeSchedule - 100);
  EXPECT_EQ(last.Injections(), 1u);
}

// The socket's identity cannot be taken. When the socket is borrowed, the
// call ends with that call's error and the socket is as the host left it;
// when it is checked after a wait, the library can no longer tell that the
// number is still the host's socket, so it ends the call at once with
// WSAENOTSOCK and touches the socket no more.
struct CIdentityFailureCase {
  const char* name;
  unsigned skip;             // identity calls that succeed first
  std::uint32_t error;       // what the call ends with
  std::size_t requests;      // sends that went out
};
const CIdentityFailureCase kIdentityFailures[] = {{"WhenBorrowed", 0, Os::WSAENETDOWN, 0},
                                                  {"AfterTheFirstWait", 1, Os::WSAENOTSOCK, 1}};

class IdentityFailureTest : public BindingTest, public ::testing::WithParamInterface<CIdentityFailureCase> {};

TEST_P(IdentityFailureTest, EndsTheCallAtOnce) {
  const CIdentityFailureCase& c = GetParam();
  StartServer({});
  COutcome o;
  {
    Os::Seam::ScopedRule rule(Os::Seam::OnThisThread(
        Os::Seam::FailCall(Hook::GetSocketIdentity, Os::WSAENETDOWN, Os::FALSE_, c.skip, /*times=*/1)));
    o = Run();
  }
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, c.error);
  EXPECT_EQ(o.address, 0u);
  EXPECT_LT(o.ms, 1000) << "the call went on with a socket it could not tell";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_server.Requests().size(), c.requests);
  if (c.requests == 0) {
    ExpectOpenAndBlocking();
  } else {
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(Os::getsockopt(m_socket, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE, reinterpret_cast<char*>(&type), &length), 0)
        << "the host's socket was closed";
  }
}

INSTANTIATE_TEST_SUITE_P(Each, IdentityFailureTest, ::testing::ValuesIn(kIdentityFailures),
                         TestSupport::CaseName());

// A receive that fails once, with a datagram waiting on the socket: the five
// lost-connection codes and any other error end the call with that code at
// once; would-block and an empty read are passed over and the call waits on.
// A failed receive never re-enables the socket's read notification, so the
// waiting answer is not reported again: a shutdown from another thread ends
// that wait.
struct CReceiveFailureCase {
  const char* name;
  Os::DWORD error;
  int result;  // what the failed recvfrom returns
  bool endsTheCall;
};
const CReceiveFailureCase kReceiveFailures[] = {
    {"NetworkReset", Os::WSAENETRESET, Os::SOCKET_ERROR, true},
    {"ConnectionAborted", Os::WSAECONNABORTED, Os::SOCKET_ERROR, true},
    {"ConnectionReset", Os::WSAECONNRESET, Os::SOCKET_ERROR, true},
    {"Shutdown", Os::WSAESHUTDOWN, Os::SOCKET_ERROR, true},
    {"TimedOut", Os::WSAETIMEDOUT, Os::SOCKET_ERROR, true},
    {"MessageTooLong", Os::WSAEMSGSIZE, Os::SOCKET_ERROR, true},
    {"NotASocket", Os::WSAENOTSOCK, Os::SOCKET_ERROR, true},
    {"WouldBlock", Os::WSAEWOULDBLOCK, Os::SOCKET_ERROR, false},
    {"EmptyRead", 0, 0, false},
};

class ReceiveFailureTest : public BindingTest, public ::testing::WithParamInterface<CReceiveFailureCase> {};

TEST_P(ReceiveFailureTest, EndsTheCallOrIsPassedOver) {
  const CReceiveFailureCase& c = GetParam();
  StartServer({});
  static constexpr long long kShutdownAfterMs = 300;
  std::thread other;
  if (c.endsTheCall) {
    // A datagram waits before the call begins, so the failing receive comes
    // in the first attempt however late a busy machine lets the server answer.
    NetTest::UdpSocket early;
    ASSERT_EQ(early.SendTo(LocalPort(m_socket), "early", 5), 5);
  } else {
    other = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownAfterMs));
      QELC_Shutdown(m_client);
    });
  }
  COutcome o;
  {
    Os::Seam::ScopedRule rule(
        Os::Seam::OnThisThread(Os::Seam::FailCall(Hook::recvfrom, c.error, c.result, /*skip=*/0, /*times=*/1)));
    o = Run();
  }
  if (other.joinable()) other.join();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.address, 0u);
  if (c.endsTheCall) {
    EXPECT_EQ(o.error, c.error);
    EXPECT_LT(o.ms, 1000) << "the failed receive did not end the call at once";
    EXPECT_EQ(m_server.WaitForRequests(1, 2000).size(), 1u) << "the call went on to another attempt";
  } else {
    EXPECT_EQ(o.error, kInterrupted) << "the passed-over receive ended the call";
    EXPECT_GE(o.ms, kShutdownAfterMs - 50);
    EXPECT_GE(m_server.Requests().size(), 2u) << "the attempt after the passed-over receive never came";
  }
  ExpectOpenAndBlocking();
}

INSTANTIATE_TEST_SUITE_P(Each, ReceiveFailureTest, ::testing::ValuesIn(kReceiveFailures),
                         TestSupport::CaseName());

TEST_F(BindingTest, NameThatResolvesTo0000FailsWithZero) {
  const COutcome o = Run("0.0.0.0", 3478);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, 0u);
  EXPECT_EQ(o.address, 0u);
  EXPECT_EQ(PhraseSize(), 0u);
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, NameThatDoesNotResolveGivesTheResolversCode) {
  // The lookup is failed in the platform layer: no resolver is ever asked.
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::getaddrinfo, Os::WSAHOST_NOT_FOUND, Os::WSAHOST_NOT_FOUND));
  const COutcome o = Run("127.0.0.1", 3478);
  EXPECT_GE(rule.Injections(), 1u);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAHOST_NOT_FOUND));
  ExpectOpenAndBlocking();
}

TEST_F(BindingTest, NameWithSeveralAddressesUsesTheFirst) {
  StartServer({});
  // The lookup's answer is handed out by the platform layer: the server's
  // address first, then one where nothing listens.
  Os::SOCKADDR_IN addresses[2] = {};
  Os::ADDRINFOA entries[2] = {};
  const std::uint32_t hosts[2] = {kLoopback, kLoopback + 2};
  for (int i = 0; i < 2; ++i) {
    addresses[i].sin_family = Os::WS_AF_INET;
    addresses[i].sin_address = Os::WS_htonl(hosts[i]);
    entries[i].ai_family = Os::WS_AF_INET;
    entries[i].ai_socktype = Os::WS_SOCK_DGRAM;
    entries[i].ai_protocol = Os::WS_IPPROTO_UDP;
    entries[i].ai_addrlen = sizeof addresses[i];
    entries[i].ai_addr = reinterpret_cast<Os::SOCKADDR*>(&addresses[i]);
  }
  entries[0].ai_next = &entries[1];
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::getaddrinfo, 0, reinterpret_cast<std::intptr_t>(&entries[0])));
  const COutcome o = Run("127.0.0.9");
  EXPECT_GE(rule.Injections(), 1u);
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  EXPECT_EQ(o.port, LocalPort(m_socket));
}

TEST_F(BindingTest, FailedAttachLeavesTheSocketAsTheHostLeftIt) {
  StartServer({});
  Os::ULONG nonBlocking = 1;
  ASSERT_EQ(Os::ioctlsocket(m_socket, Os::WS_FIONBIO, &nonBlocking), 0);
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::WSAEventSelect, Os::WSAENETDOWN, Os::SOCKET_ERROR));
    const COutcome o = Run();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, static_cast<std::uint32_t>(Os::WSAENETDOWN));
    EXPECT_EQ(m_server.Requests().size(), 0u);
  }
  // Still non-blocking: a receive returns at once.
  char buffer[8];
  Os::SOCKADDR_IN from{};
  int fromLength = sizeof from;
  EXPECT_EQ(Os::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength),
            Os::SOCKET_ERROR);
  EXPECT_EQ(Os::GetLastError(), Os::WSAEWOULDBLOCK);
}

TEST_F(BindingTest, NonBlockingSocketComesBackBlocking) {
  StartServer({});
  Os::ULONG nonBlocking = 1;
  ASSERT_EQ(Os::ioctlsocket(m_socket, Os::WS_FIONBIO, &nonBlocking), 0);
  ASSERT_EQ(Run().result, 1);
  ExpectOpenAndBlocking();
}

// A hand-back that fails fails the call. After an answer its reason is the
// call's (the answer left none); after a failed exchange the exchange's
// reason stays, as the first cause.
TEST_F(BindingTest, FailedHandBackFailsTheCallWithTheOutputsFilledAndItsReason) {
  StartServer({});
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::ioctlsocket, Os::WSAENETDOWN, Os::SOCKET_ERROR));
  const COutcome o = Run();
  EXPECT_GE(rule.Injections(), 1u);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.address, kLoopback);
  EXPECT_EQ(o.port, LocalPort(m_socket));
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(Os::WSAENETDOWN));
}

TEST_F(BindingTest, FailedHandBackAfterAFailedExchangeKeepsTheExchangesReason) {
  StartServer({"--script", "silent"});
  ASSERT_EQ(QELC_Shutdown(m_client), 1);
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::ioctlsocket, Os::WSAENETDOWN, Os::SOCKET_ERROR));
  const COutcome o = Run();
  EXPECT_GE(rule.Injections(), 1u);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kInterrupted);
}

#if !defined(_WIN32)
// Descriptor flags are visible on POSIX only: non-blocking during the call,
// blocking after it, and the host's other flags untouched.
TEST_F(BindingTest, SocketIsNonBlockingOnlyDuringTheCall) {
  StartServer({"--delay", "400"});
  const int fd = static_cast<int>(m_socket);
  ASSERT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  std::atomic<int> flagsDuring{-1};
  std::thread watcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flagsDuring = fcntl(fd, F_GETFL);
  });
  const COutcome o = Run();
  watcher.join();
  ASSERT_EQ(o.result, 1) << "error " << o.error;
  ASSERT_NE(flagsDuring.load(), -1);
  EXPECT_NE(flagsDuring.load() & O_NONBLOCK, 0) << "blocking during the call";
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "non-blocking after the call";
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the host's close-on-exec flag was lost";
}

// A host that closes its socket during the call, and perhaps gives the number
// to another descriptor, harms that descriptor in no way: nothing is read from
// it, sent through it, or changed in its mode, and it is not closed. The call
// ends with WSAENOTSOCK at its next wait.
using TestSupport::CHostSocketPair;
using TestSupport::EHostSocket;

struct CClosedUnderCallCase {
  const char* name;
  bool reused;  // false: the number is left free
  EHostSocket takenBy;
};

// ThreadSanitizer takes a descriptor closed on one thread while another uses
// it for a race, which here is the host's fault under test; it also holds
// the close back while it reports, which moves the fault past the moment the
// test means. These cases run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

class ClosedUnderCallTest : public BindingTest, public ::testing::WithParamInterface<CClosedUnderCallCase> {};

TEST_P(ClosedUnderCallTest, EndsWithNotASocketAndLeavesTheNumbersDescriptorAlone) {
  if (kThreadSanitizer) GTEST_SKIP() << "the host's close under a call is the fault, not a race to report";
  const CClosedUnderCallCase& c = GetParam();
  StartServer({"--script", "silent"});
  const int number = static_cast<int>(m_socket);
  std::unique_ptr<CHostSocketPair> host;
  if (c.reused) host = std::make_unique<CHostSocketPair>(c.takenBy);
  const int flagsBefore = host ? ::fcntl(host->End(), F_GETFL) : 0;
  const std::string borrowed = "127.0.0.1:" + std::to_string(LocalPort(m_socket));
  Clock::time_point struck;
  std::thread closer([&] {
    // Struck once the call sent its first request: it waits for the answer,
    // or, on a busy machine, has sent again through the socket it borrowed.
    m_server.WaitForRequests(1, 5000);
    struck = Clock::now();
    if (host) {
      ::dup2(host->End(), number);  // closes the borrowed socket, the number is the host's other one
    } else {
      ::close(number);
    }
  });
  const COutcome o = Run();
  const auto ended = Clock::now();
  closer.join();
  const auto afterTheStrike = std::chrono::duration_cast<std::chrono::milliseconds>(ended - struck).count();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(Os::WSAENOTSOCK));
  // A wait lasts 1.6 s at most; the schedule, 9.5 s.
  EXPECT_LT(afterTheStrike, 2500) << "noticed at the next wait, not at the end of the schedule";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const auto requests = m_server.Requests();
  EXPECT_GE(requests.size(), 1u);
  for (const auto& r : requests) EXPECT_EQ(r.from, borrowed) << "a request went out through the number's new descriptor";
  if (host) {
    EXPECT_NE(::fcntl(number, F_GETFD), -1) << "the host's descriptor was closed";
    EXPECT_EQ(::fcntl(number, F_GETFL), flagsBefore) << "the host's descriptor changed its mode";
    EXPECT_EQ(CHostSocketPair::Pending(number), host->Queued()) << "bytes queued for the host were read";
    EXPECT_EQ(CHostSocketPair::Pending(host->Peer()), 0u) << "bytes were sent to the host's peer";
  } else {
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    m_socket = Os::INVALID_SOCKET;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ClosedUnderCallTest,
                         ::testing::Values(CClosedUnderCallCase{"LeftClosed", false, EHostSocket::BlockingUdp},
                                           CClosedUnderCallCase{"ReusedByBlockingUdp", true, EHostSocket::BlockingUdp},
                                           CClosedUnderCallCase{"ReusedByNonBlockingUdp", true,
                                                                EHostSocket::NonBlockingUdp},
                                           CClosedUnderCallCase{"ReusedByTcp", true, EHostSocket::Tcp}),
                         TestSupport::CaseName());

// The number goes to a socket on which another thread starts a request: that
// request is answered, and the first call's end takes nothing from it (its
// selection, its mode, its datagrams).
TEST_F(BindingTest, ClosedSocketsNumberCarriesAnotherThreadsRequest) {
  if (kThreadSanitizer) GTEST_SKIP() << "the host's close under a call is the fault, not a race to report";
  StartServer({"--script", "silent,ok", "--delay", "300"});
  const int number = static_cast<int>(m_socket);
  std::atomic<int> otherResult{-1};
  std::atomic<std::uint32_t> otherError{0};
  std::thread other([&] {
    m_server.WaitForRequests(1, 5000);  // the first call's first request is out
    const Os::SOCKET fresh = OpenSocket();
    ::dup2(static_cast<int>(fresh), number);  // the first call's socket is gone
    Os::closesocket(fresh);
    const WString name = Wide("127.0.0.1");
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    otherResult = QELC_GetAddress(m_client, name.c_str(), m_server.Port(), number, &address, &port);
    otherError = Os::GetLastError();
  });
  const COutcome o = Run();
  other.join();
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(Os::WSAENOTSOCK));
  EXPECT_EQ(otherResult.load(), 1) << "error " << otherError.load();
  const auto requests = m_server.Requests();
  ASSERT_FALSE(requests.empty());
  const auto first = requests[0].id;  // the first call's, sent before the other thread began
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.id == first; }), 1)
      << "the first call sent again through the other call's socket";
  ExpectOpenAndBlocking();
}
#endif

}  // namespace

namespace {

// Datagrams sent to one port from a few loopback sockets as fast as they
// go, until stopped (at the latest after 15 s).
class CFlood {
 public:
  CFlood(std::uint16_t port, int senders) {
    const auto end = Clock::now() + std::chrono::seconds(15);
    for (int i = 0; i < senders; ++i) {
      m_senders.emplace_back([this, port, end] {
        NetTest::UdpSocket s;
        if (!s.Ok()) return;
        const char junk[20] = {1, 1};  // a Binding Response of another transaction
        while (!m_stop.load(std::memory_order_relaxed) && Clock::now() < end) {
          for (int k = 0; k < 64; ++k) s.SendTo(port, junk, sizeof junk);
        }
      });
    }
  }
  ~CFlood() { Stop(); }
  CFlood(const CFlood&) = delete;
  CFlood& operator=(const CFlood&) = delete;
  void Stop() {
    m_stop = true;
    for (std::thread& t : m_senders) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_senders;
};

// The receives the whole schedule allows, and those of its first attempts.
std::uint64_t ReceiveBudget(std::size_t attempts) {
  std::uint64_t budget = 0;
  for (std::size_t i = 0; i < attempts; ++i) budget += CStunSocket::ReceiveBudget(CStunSocket::kAttemptWaits[i]);
  return budget;
}

}  // namespace

// A flood on the host's port neither extends an attempt nor hides the
// cancel, and the receives it costs are bounded by the schedule.
TEST_F(BindingTest, FloodIsReadWithinItsBudgetAndACancelEndsItAtOnce) {
  StartServer({"--script", "silent"});
  CFlood flood(LocalPort(m_socket), 2);
  Os::Seam::ScopedRule receives(Os::Seam::OnThisThread(Os::Seam::CountCalls(Hook::recvfrom)));
  std::atomic<long long> shutdownAt{0};
  const auto start = Clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // in the third attempt
    shutdownAt = MsSince(start);
    QELC_Shutdown(m_client);
  });
  const COutcome o = Run();
  other.join();
  flood.Stop();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kInterrupted);
  std::printf("the flooded call ended %lld ms after the shutdown, after %u receives\n", o.ms - shutdownAt.load(),
              receives.Calls());
  // 20 ms by design; the rest is room for a loaded machine.
  EXPECT_LT(o.ms - shutdownAt.load(), 250) << "the cancel was seen late";
  EXPECT_LE(receives.Calls(), ReceiveBudget(4)) << "the flood was read beyond the schedule's budget";
  EXPECT_EQ(m_server.WaitForRequests(3, 2000).size(), 3u) << "each attempt ended on time and sent again";
}

TEST_F(LongScheduleTest, FloodStillEndsOnScheduleAfterEverySend) {
  StartServer({"--script", "silent"});
  CFlood flood(LocalPort(m_socket), 2);
  const COutcome o = Run();
  flood.Stop();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, kNoAnswer);
  EXPECT_GE(o.ms, kWholeSchedule - 50);
  EXPECT_LT(o.ms, kWholeSchedule + 1500) << "the flood held the call past its schedule";
  EXPECT_EQ(m_server.WaitForRequests(CStunSocket::kAttempts, 2000).size(), CStunSocket::kAttempts);
}

#if !defined(_WIN32)
// A socket shut down for reading reads as empty datagrams without a sender
// for ever: the call ends at once with WSAESHUTDOWN, before the call or
// during it.
class ShutDownForReadingTest : public BindingTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShutDownForReadingTest, EndsTheCallAtOnceWith10058) {
  StartServer({"--script", "silent"});
  const int delayMs = GetParam();
  if (delayMs < 0) ::shutdown(m_socket, SHUT_RD);  // ENOTCONN on an unconnected socket, but it takes effect
  std::thread host([&] {
    if (delayMs < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::shutdown(m_socket, SHUT_RD);
  });
  const COutcome o = Run();
  host.join();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAESHUTDOWN));
  EXPECT_LT(o.ms, std::max(delayMs, 0) + 500);
  EXPECT_EQ(::fcntl(m_socket, F_GETFL) & O_NONBLOCK, 0) << "handed back blocking";
}

INSTANTIATE_TEST_SUITE_P(When, ShutDownForReadingTest, ::testing::Values(-1, 50),
                         [](const auto& info) { return std::string(info.param < 0 ? "Before" : "During"); });

// Only datagram sockets are borrowed: any other ends the call at once with
// WSAEPROTOTYPE, before a byte is sent or read, its mode as it was.
enum class EForeignSocket { ConnectedTcp, ListeningTcp, UnconnectedTcp, Raw };

class ForeignSocketTest : public BindingTest, public ::testing::WithParamInterface<EForeignSocket> {};

std::string ForeignSocketName(const ::testing::TestParamInfo<EForeignSocket>& info) {
  static const char* const kNames[] = {"ConnectedTcp", "ListeningTcp", "UnconnectedTcp", "Raw"};
  return kNames[static_cast<int>(info.param)];
}

TEST_P(ForeignSocketTest, IsRefusedWith10041BeforeAnythingMoves) {
  StartServer({});
  std::unique_ptr<TestSupport::CHostSocketPair> tcp;
  int s = -1;
  switch (GetParam()) {
    case EForeignSocket::ConnectedTcp:
      tcp = std::make_unique<TestSupport::CHostSocketPair>(TestSupport::EHostSocket::Tcp);
      s = tcp->End();
      break;
    case EForeignSocket::ListeningTcp: {
      s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(s, 1);
      break;
    }
    case EForeignSocket::UnconnectedTcp:
      s = ::socket(AF_INET, SOCK_STREAM, 0);
      break;
    case EForeignSocket::Raw:
      s = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
      if (s < 0) GTEST_SKIP() << "no raw sockets here";
      break;
  }
  ASSERT_GE(s, 0);
  const int flags = ::fcntl(s, F_GETFL);
  Os::closesocket(m_socket);
  m_socket = s;
  const COutcome o = Run();
  m_socket = Os::INVALID_SOCKET;
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAEPROTOTYPE));
  EXPECT_LT(o.ms, 500);
  EXPECT_EQ(::fcntl(s, F_GETFL), flags) << "the socket's mode changed";
  if (tcp != nullptr) {
    EXPECT_EQ(TestSupport::CHostSocketPair::Pending(tcp->End()), tcp->Queued()) << "the host's bytes were read";
    EXPECT_EQ(TestSupport::CHostSocketPair::Pending(tcp->Peer()), 0u) << "the request went into the stream";
  } else {
    ::close(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m_server.Requests().empty()) << "something was sent";
}

INSTANTIATE_TEST_SUITE_P(Each, ForeignSocketTest,
                         ::testing::Values(EForeignSocket::ConnectedTcp, EForeignSocket::ListeningTcp,
                                           EForeignSocket::UnconnectedTcp, EForeignSocket::Raw),
                         ForeignSocketName);

// A UDP socket connected to another peer would have the server's answers
// dropped by the kernel: refused at once with WSAEISCONN, nothing sent.
// Connected to the server itself, it is used as it is.
TEST_F(BindingTest, SocketConnectedElsewhereIsRefusedWith10056) {
  StartServer({});
  NetTest::UdpSocket other;
  ASSERT_TRUE(other.Ok());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(other.Port());
  ASSERT_EQ(::connect(m_socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAEISCONN));
  EXPECT_LT(o.ms, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m_server.Requests().empty()) << "something was sent";
  char buffer[64];
  EXPECT_LT(::recv(other.Get(), buffer, sizeof buffer, MSG_DONTWAIT), 0) << "something was sent to the connected peer";

  to.sin_port = htons(m_server.Port());
  ASSERT_EQ(::connect(m_socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const COutcome served = Run();
  ASSERT_EQ(served.result, 1) << "error " << served.error;
  EXPECT_EQ(served.port, LocalPort(m_socket));
}
#endif

// The type check holds on every platform: an unconnected TCP socket.
TEST_F(BindingTest, StreamSocketIsRefusedWith10041) {
  StartServer({});
  const Os::SOCKET s = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_STREAM, Os::WS_IPPROTO_TCP);
  ASSERT_NE(s, Os::INVALID_SOCKET);
  Os::closesocket(m_socket);
  m_socket = s;
  const COutcome o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.error, static_cast<std::uint32_t>(QELC_WSAEPROTOTYPE));
  EXPECT_LT(o.ms, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m_server.Requests().empty()) << "something was sent";
}

#if !defined(_WIN32)
// A thread that cannot make its wake pair still runs its request: on the
// socket alone, in short sleeps, so that it takes an answer that comes a
// little later and sees a cancel within one such sleep.
TEST_F(BindingTest, WithoutAWakePairTheCallStillTakesItsAnswerAndItsCancel) {
  StartServer({"--delay", "5"});
  COutcome answered, cancelled;
  std::thread fresh([&] {
    Os::Seam::ScopedRule refused(Os::Seam::OnThisThread(
        Os::Seam::FailCall(Hook::socketpair, Os::ERROR_TOO_MANY_OPEN_FILES)));
    answered = Run();
    m_server.Stop();
    StartServer({"--script", "silent"});
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      QELC_Shutdown(m_client);
    });
    cancelled = Run();
    other.join();
  });
  fresh.join();
  ASSERT_EQ(answered.result, 1) << "error " << answered.error;
  EXPECT_EQ(answered.port, LocalPort(m_socket));
  EXPECT_EQ(cancelled.result, 0);
  EXPECT_EQ(cancelled.error, kInterrupted);
  // The cancel at 300 ms, seen within a 20 ms sleep; the rest is room for a
  // loaded machine.
  EXPECT_GE(cancelled.ms, 250);
  EXPECT_LT(cancelled.ms, 600);
}
#endif
