// The multi-object wait: item order, results, the tie-break and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/net_test_support.h"
#include "platform/os_sync.h"
#include "runtime/event.h"
#include "runtime/wait_set.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using KivRT::CEvent;
using KivRT::CSocketContainer;
using KivRT::CWaitSet;
using KivRT::TSocket;
using NetTest::UdpSocket;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::ScopedRule;
using Socket = TSocket<CSocketContainer>;

// A borrowed UDP socket selected for FD_READ, as the binding transaction holds it.
class SelectedSocket {
 public:
  // The host socket is opened first and lent to m_socket, and m_selected is true only if the host
  // opened and the selection succeeded. A constructor can't report failure, so a test asks Ok()
  // before it uses Get().
  SelectedSocket() : m_socket(m_host.Get(), 1) { m_selected = m_host.Ok() && m_socket.SelectEvents(Os::FD_READ, 0); }
  ~SelectedSocket() { static_cast<void>(m_socket.SelectEvents(0, 0)); }  // clean-up only
  bool Ok() const { return m_selected; }
  Socket* Get() { return &m_socket; }
  UdpSocket& Host() { return m_host; }

 private:
  // The order matters: m_socket is built from m_host.Get(), and since members are destroyed in
  // reverse, the borrower goes before the owner.
  UdpSocket m_host;
  Socket m_socket;
  bool m_selected = false;
};

// WAIT_TIMEOUT is refused as an identifier for events, handles and sockets alike, because Wait
// reports a timeout through the same output. Each refused call has one thing wrong with it.
TEST(WaitSetAdd, RefusesTheTimeoutIdentifierAndUnusableItems) {
  CWaitSet set;
  CEvent event;
  EXPECT_FALSE(set.AddEvent(&event, Os::WAIT_TIMEOUT));
  Os::HANDLE handle = nullptr;
  ASSERT_TRUE(event.GetHandle(&handle));
  EXPECT_FALSE(set.AddHandle(handle, Os::WAIT_TIMEOUT));
  EXPECT_FALSE(set.AddHandle(nullptr, 1));
  EXPECT_FALSE(set.AddHandle(Os::INVALID_HANDLE_VALUE, 1));
  EXPECT_FALSE(set.AddEvent(nullptr, 1));
  CEvent closed;
  closed.Close();
  EXPECT_FALSE(set.AddEvent(&closed, 1));
  SelectedSocket selected;
  ASSERT_TRUE(selected.Ok());
  EXPECT_FALSE(set.AddSocket(selected.Get(), Os::WAIT_TIMEOUT));
  EXPECT_FALSE(set.AddSocket(nullptr, 1));
  UdpSocket host;
  Socket unselected(host.Get(), 1);
  EXPECT_FALSE(set.AddSocket(&unselected, 1)) << "no events selected";
  Socket empty;
  EXPECT_FALSE(set.AddSocket(&empty, 1)) << "no valid socket";
  // A refused item must leave nothing behind. The add that follows takes the same socket under
  // identifier 1, which shows that only the identifier was wrong before.
  EXPECT_EQ(set.GetItemCount(), 0u);
  EXPECT_TRUE(set.AddSocket(selected.Get(), 1));
}

// One event may be added many times, so the loop needs a single object for identifiers 0 to 63.
// Identifier 100 is unused and valid, which leaves the full set as the only reason to refuse it.
TEST(WaitSetAdd, HoldsAtMostSixtyFourItems) {
  CWaitSet set;
  CEvent event;
  for (std::uint32_t i = 0; i < Os::MAXIMUM_WAIT_OBJECTS; ++i) ASSERT_TRUE(set.AddEvent(&event, i));
  EXPECT_FALSE(set.AddEvent(&event, 100));
  EXPECT_EQ(set.GetItemCount(), 64u);
  EXPECT_EQ(set.GetHandleCount(), 64u);
}

TEST(WaitSetAdd, FailedAllocationLeavesTheSetUnchanged) {
  CWaitSet set;
  CEvent event;
  ASSERT_TRUE(set.AddEvent(&event, 1));
  // With skip 0 the first allocation fails; with skip 1 it succeeds and the second fails. In the
  // second case an item already exists when the add gives up, and it must not be counted.
  for (unsigned skip : {0u, 1u}) {  // the item, then its list node
    ScopedRule rule(FailCall(Hook::ObjectAlloc, 0, 0, skip, 1));
    EXPECT_FALSE(set.AddEvent(&event, 2));
    EXPECT_EQ(set.GetItemCount(), 1u);
    EXPECT_EQ(set.GetHandleCount(), 1u);
  }
}

struct OrderCase {
  const char* name;
  std::vector<std::uint32_t> identifiers;
};

class WaitSetOrder : public ::testing::TestWithParam<OrderCase> {};

// The order is checked after every insertion, not just at the end, so a failure names the step
// that broke it. For 5, 1, 3 the set must read 5, then 1 5, then 1 3 5.
TEST_P(WaitSetOrder, KeepsItemsSortedByIdentifier) {
  CWaitSet set;
  CEvent event;
  std::vector<std::uint32_t> added;
  for (std::uint32_t id : GetParam().identifiers) {
    ASSERT_TRUE(set.AddEvent(&event, id));
    added.push_back(id);
    std::vector<std::uint32_t> expected = added;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(set.GetHandleCount(), expected.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(set.GetItemAt(i)->GetIdentifier(), expected[i]) << "after adding " << id << ", index " << i;
    }
  }
}

// Gives each number below n once if step and n share no factor. Scrambled(64, 37) starts 0, 37,
// 10, 47, 20, since 2 * 37 = 74 and 74 - 64 = 10.
std::vector<std::uint32_t> Scrambled(std::uint32_t n, std::uint32_t step) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back((i * step) % n);
  return v;
}

// Duplicates must all be kept, side by side. The Unsigned case catches a signed comparison, which
// would put 0x80000000 and 0xFFFFFFFF before 0.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WaitSetOrder,
    ::testing::Values(OrderCase{"FiveOneThree", {5, 1, 3}}, OrderCase{"Ascending", {1, 2, 3, 4, 5, 6}},
                      OrderCase{"Descending", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
                      OrderCase{"Duplicates", {4, 4, 1, 4, 1, 9, 0, 9}},
                      OrderCase{"Unsigned", {0x80000000u, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0}},
                      OrderCase{"SixtyFourScrambled", Scrambled(64, 37)}),
    TestSupport::CaseName());

// An empty set is an error, not a timeout: Wait returns false, yet still writes WAIT_TIMEOUT.
// Callers must therefore look at the return value before the identifier.
TEST(WaitSetWait, EmptySetFails) {
  CWaitSet set;
  std::uint32_t id = 0;
  EXPECT_FALSE(set.Wait(&id, 0));
  EXPECT_EQ(id, Os::WAIT_TIMEOUT);
  EXPECT_FALSE(set.Wait(nullptr, 0));
}

TEST(WaitSetWait, ReportsInIdentifierOrderWhileSignalled) {
  CEvent one(Os::TRUE_, Os::TRUE_, nullptr), three(Os::TRUE_, Os::TRUE_, nullptr), five(Os::TRUE_, Os::TRUE_, nullptr);
  CWaitSet set;
  ASSERT_TRUE(set.AddEvent(&five, 5));
  ASSERT_TRUE(set.AddEvent(&one, 1));
  ASSERT_TRUE(set.AddEvent(&three, 3));
  std::uint32_t id = 0;
  // Each step resets the event reported last, so the next higher identifier comes up: 1, 3, 5,
  // then WAIT_TIMEOUT once none is signalled. That last Wait still returns true, as a timeout is a
  // normal result.
  const struct {
    CEvent* reset;
    std::uint32_t expected;
  } steps[] = {{nullptr, 1}, {&one, 3}, {&three, 5}, {&five, Os::WAIT_TIMEOUT}};
  for (const auto& step : steps) {
    if (step.reset != nullptr) step.reset->Reset();
    ASSERT_TRUE(set.Wait(&id, 0));
    EXPECT_EQ(id, step.expected);
  }
}

TEST(WaitSetWait, DatagramBeatsASignalledCancel) {
  SelectedSocket socket;
  ASSERT_TRUE(socket.Ok());
  CEvent cancel(Os::TRUE_, Os::FALSE_, nullptr);
  CWaitSet set;
  // The cancel event goes in first but has the higher identifier, so a win for the socket can't
  // come from the order of adding.
  ASSERT_TRUE(set.AddEvent(&cancel, 2));
  ASSERT_TRUE(set.AddSocket(socket.Get(), 1));
  ASSERT_EQ(socket.Host().SendTo(socket.Host().Port(), "d", 1), 1);
  ASSERT_TRUE(cancel.Set());
  // Without the pause the first wait could find only the cancel event signalled and report 2.
  Os::Sleep(20);  // let the datagram land
  std::uint32_t id = 0;
  ASSERT_TRUE(set.Wait(&id, 1000));
  EXPECT_EQ(id, 1u);
  char buffer[4];
  // Takes the only datagram off the socket, so it is no longer ready. The second wait must then
  // report the cancel event, which was outranked before but not lost.
  EXPECT_EQ(socket.Host().Receive(buffer, sizeof buffer), 1);
  ASSERT_TRUE(set.Wait(&id, 1000));
  EXPECT_EQ(id, 2u);
}

// One selected socket in the set, under identifier 1.
class WaitSetOnSocket : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can rely on a
  // selected socket in the set.
  void SetUp() override {
    ASSERT_TRUE(socket.Ok());
    ASSERT_TRUE(set.AddSocket(socket.Get(), 1));
  }

  // Declared before the set, so the set is destroyed while the socket it was given still exists.
  SelectedSocket socket;
  CWaitSet set;
};

TEST_F(WaitSetOnSocket, ZeroLimitTimesOutAtOnce) {
  std::uint32_t id = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(set.Wait(&id, 0));
  EXPECT_EQ(id, Os::WAIT_TIMEOUT);
  // The bound is loose on purpose: it tells an immediate return from a blocked wait without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The socket's event is signalled with no network event behind it. Wait must notice this, report
// nothing and go on waiting for the rest of the 500 ms. The check allows one millisecond for
// rounding.
TEST_F(WaitSetOnSocket, EventWithoutNetworkEventDoesNotEndTheWaitEarly) {
  ASSERT_TRUE(socket.Get()->SignalEvent());
  std::uint32_t id = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(set.Wait(&id, 500));
  EXPECT_EQ(id, Os::WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(499));
}

// The signalled event makes Wait ask for the network events, and that query is made to fail. The
// wait itself still succeeds and names the socket, whose owner then finds the reason in
// GetStoredError.
TEST_F(WaitSetOnSocket, StoredErrorReportsTheSocketReady) {
  ASSERT_TRUE(socket.Get()->SignalEvent());
  {
    ScopedRule rule(FailCall(Hook::WSAEnumNetworkEvents, Os::WSAENETDOWN, Os::SOCKET_ERROR));
    std::uint32_t id = 0;
    ASSERT_TRUE(set.Wait(&id, 1000));
    EXPECT_EQ(id, 1u);
  }
  EXPECT_EQ(socket.Get()->GetStoredError(), Os::WSAENETDOWN);
}

struct WaitFailureCase {
  const char* name;
  Os::DWORD result;
  Os::DWORD error;
};

class WaitFailure : public ::testing::TestWithParam<WaitFailureCase> {};

// The hooked call returns the given result without waiting. The last error is cleared first, so
// the value compared at the end can't be left over from earlier calls.
TEST_P(WaitFailure, FailsWithTheCallsError) {
  CEvent event;
  CWaitSet set;
  ASSERT_TRUE(set.AddEvent(&event, 7));
  ScopedRule rule(FailCall(Hook::WaitForMultipleObjects, GetParam().error, GetParam().result));
  Os::SetLastError(0);
  std::uint32_t id = 0;
  EXPECT_FALSE(set.Wait(&id, 100));
  EXPECT_EQ(id, Os::WAIT_TIMEOUT);
  EXPECT_EQ(Os::GetLastError(), GetParam().error);
}

// With one item in the set the only valid index is 0, so a result of 5 must fail and not be used
// to look up an item. An abandoned result is a failure too, though the last error stays 0.
INSTANTIATE_TEST_SUITE_P(Results, WaitFailure,
                         ::testing::Values(WaitFailureCase{"Failed", Os::WAIT_FAILED, Os::ERROR_INVALID_HANDLE},
                                           WaitFailureCase{"Abandoned", Os::WAIT_ABANDONED_0, 0},
                                           WaitFailureCase{"PastTheCount", 5, 0}),
                         TestSupport::CaseName());

TEST(WaitSetWait, PreparationFailureFailsTheWait) {
  Socket stream;
  ASSERT_TRUE(stream.Create(Os::WS_AF_INET, Os::WS_SOCK_STREAM, Os::WS_IPPROTO_TCP));
  ASSERT_TRUE(stream.SelectEvents(Os::FD_READ, Os::FALSE_));
  CWaitSet set;
  ASSERT_TRUE(set.AddSocket(&stream, 1));
  // A lost connection makes a stream socket wake its own wait.
  std::uint32_t transferred;
  // CheckTransferResult takes the reason for the -1 from the last error, so this must come
  // directly before it.
  Os::SetLastError(Os::WSAECONNRESET);
  ASSERT_TRUE(stream.CheckTransferResult(-1, &transferred));
  std::uint32_t id = 0;
  {
    // Wait has to set the socket's event before it blocks, and here that step fails. The wait must
    // report this and not run on to a timeout.
    ScopedRule rule(FailCall(Hook::SetEvent, Os::ERROR_INVALID_HANDLE));
    EXPECT_FALSE(set.Wait(&id, 100));
  }
  // The failed attempt must not use up the wake-up: once the rule is gone, the same set reports
  // the socket, and the last error is that of the lost connection.
  ASSERT_TRUE(set.Wait(&id, 1000));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Os::GetLastError(), Os::WSAECONNRESET);
  EXPECT_TRUE(stream.SelectEvents(0, Os::FALSE_));
}

}  // namespace
