/*
 * Runs a dispatcher of the test's own through its life: issuing handles, finding and freeing
 * instances, failed creations, a faulting lock and teardown. Seam rules, bound to the test's
 * thread, count a chosen system call or make it fail, and the test peer sets or reads private
 * state. Destruction is seen indirectly, as the deletion of a critical section. An instance taken
 * out of the table lives on until its last reference goes.
 */
#include "client/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "client_test_peers.h"
#include "qelclient.h"
#include "support/seam_rules.h"
#include "support/case_name.h"

namespace {

using NQelClient::CClientDispatcher;
using NQelClient::CClientDispatcherTestPeer;
using NQelClient::CClientReference;
using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::FaultCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::OnThisThread;
using Os::Seam::ScopedRule;

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Each instance deletes its lock exactly once when it is destroyed; a test
// that destroys none sees no call.
class DispatcherTest : public ::testing::Test {
 protected:
  unsigned Destroyed() const { return m_deletes.Calls(); }

  CClientDispatcher m_dispatcher;
  // Declared after m_dispatcher and so destroyed before it: the deletions of the dispatcher's own
  // teardown fall outside the count.
  ScopedRule m_deletes{MayNotFire(OnThisThread(CountCalls(Hook::DeleteCriticalSection)))};
};

TEST_F(DispatcherTest, HandlesComeInSequenceAndShareBuckets) {
  EXPECT_EQ(m_dispatcher.CreateClient(), 1u);
  EXPECT_EQ(m_dispatcher.CreateClient(), 2u);
  EXPECT_EQ(m_dispatcher.CreateClient(), 3u);
  // Jumping to 16 makes the next handle 17, which joins handle 1 in bucket 1. The lookups below
  // must then tell the two apart, which is why each found instance's own handle is compared.
  CClientDispatcherTestPeer::SetLastHandle(m_dispatcher, 16);
  EXPECT_EQ(m_dispatcher.CreateClient(), 17u);
  EXPECT_EQ(CClientDispatcherTestPeer::BucketSize(m_dispatcher, 1), 2u);
  for (std::uint64_t handle : {1u, 2u, 3u, 17u}) {
    CClientReference found;
    EXPECT_TRUE(m_dispatcher.FindClient(handle, &found)) << handle;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetHandle(), handle);
  }
  EXPECT_FALSE(m_dispatcher.FindClient(4, nullptr));
  EXPECT_EQ(CClientDispatcherTestPeer::Count(m_dispatcher), 4u);
}

struct IssueCase {
  std::uint64_t last;
  std::uint64_t next;
};

class DispatcherIssue : public DispatcherTest, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(DispatcherIssue, NextHandle) {
  CClientDispatcherTestPeer::SetLastHandle(m_dispatcher, GetParam().last);
  EXPECT_EQ(m_dispatcher.IssueHandle(), GetParam().next);
}

// 0xFFFFFFFF going to 0x100000000 shows that handles are not cut to 32 bits. After the largest
// value comes 1, not 0, because 0 is what CreateClient returns on failure.
INSTANTIATE_TEST_SUITE_P(Cases, DispatcherIssue,
                         ::testing::Values(IssueCase{0, 1}, IssueCase{41, 42}, IssueCase{0xFFFFFFFFu, 0x100000000u},
                                           IssueCase{kMax - 1, kMax}, IssueCase{kMax, 1}));

// From the maximum the next handle wraps to 1, which the table still holds. CreateClient destroys
// the instance it has just built and returns 0, but the attempt uses up the 1, so the following
// call gets 2.
TEST_F(DispatcherTest, WrappedHandleStillInUseIsRefused) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  CClientReference first;
  ASSERT_TRUE(m_dispatcher.FindClient(1, &first));
  CClientDispatcherTestPeer::SetLastHandle(m_dispatcher, kMax);
  EXPECT_EQ(m_dispatcher.CreateClient(), 0u);
  EXPECT_EQ(Destroyed(), 1u);  // the new instance, not the old one
  EXPECT_EQ(m_dispatcher.CreateClient(), 2u);
  CClientReference again;
  ASSERT_TRUE(m_dispatcher.FindClient(1, &again));
  EXPECT_EQ(again.Get(), first.Get());
}

struct CreateFailure {
  const char* name;
  Os::Seam::Rule rule;
  // Counted as lock deletions, so an instance whose lock was never initialised adds nothing.
  unsigned destroyed;  // instances built and destroyed again
};

class DispatcherCreateFailure : public DispatcherTest, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(DispatcherCreateFailure, UsesUpTheHandle) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  {
    ScopedRule failure(OnThisThread(GetParam().rule));
    Os::SetLastError(0);
    EXPECT_EQ(m_dispatcher.CreateClient(), 0u);
    EXPECT_EQ(failure.Injections(), 1u);
  }
  EXPECT_EQ(Destroyed(), GetParam().destroyed);
  EXPECT_EQ(CClientDispatcherTestPeer::Count(m_dispatcher), 1u);
  EXPECT_FALSE(m_dispatcher.FindClient(2, nullptr));
  EXPECT_EQ(m_dispatcher.CreateClient(), 3u);
}

// Node lets the first allocation, the instance, succeed and fails the second, so one finished
// instance has to be destroyed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherCreateFailure,
    ::testing::Values(CreateFailure{"Instance", FailCall(Hook::ObjectAlloc, 8, 0, 0, 1), 0},
                      CreateFailure{"Node", FailCall(Hook::ObjectAlloc, 8, 0, 1, 1), 1},
                      CreateFailure{"InstanceLock", FailCall(Hook::InitializeCriticalSectionAndSpinCount, 8, 0, 0, 1), 0}),
    TestSupport::CaseName());

TEST_F(DispatcherTest, FreeRemovesOnce) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  EXPECT_FALSE(m_dispatcher.FreeClient(7));
  EXPECT_TRUE(m_dispatcher.FreeClient(1));
  EXPECT_EQ(Destroyed(), 1u);
  EXPECT_FALSE(m_dispatcher.FreeClient(1));
  EXPECT_FALSE(m_dispatcher.FindClient(1, nullptr));
  EXPECT_FALSE(m_dispatcher.RemoveClient(1));
  EXPECT_EQ(CClientDispatcherTestPeer::Count(m_dispatcher), 0u);
}

TEST_F(DispatcherTest, FreeWhileHeldDestroysWithTheLastReference) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  CClientReference running;
  ASSERT_TRUE(m_dispatcher.FindClient(1, &running));
  EXPECT_TRUE(m_dispatcher.FreeClient(1));
  EXPECT_FALSE(m_dispatcher.FindClient(1, nullptr));
  EXPECT_EQ(Destroyed(), 0u);
  // The count is of holders beyond the first: 0 means that `running` alone is left.
  EXPECT_EQ(running->GetReferenceCount(), 0);
  {
    // The destruction closes the instance's event; a failing close must not
    // spoil the value the running call set.
    ScopedRule close(OnThisThread(FailCall(Hook::CloseHandle, 6)));
    Os::SetLastError(QELC_ERROR_INTERRUPTED);
    running.Release();
  }
  EXPECT_EQ(Destroyed(), 1u);
  EXPECT_EQ(Os::GetLastError(), static_cast<Os::DWORD>(QELC_ERROR_INTERRUPTED));
}

TEST_F(DispatcherTest, AddClientRefusesNullAndDuplicates) {
  EXPECT_FALSE(m_dispatcher.AddClient(nullptr));
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  CClientReference held;
  ASSERT_TRUE(m_dispatcher.FindClient(1, &held));
  // Handle 1 is already in the table, so even the same instance is refused. The count checked next
  // shows that a refused add neither keeps nor drops a reference.
  EXPECT_FALSE(m_dispatcher.AddClient(held.Get()));
  EXPECT_EQ(held->GetReferenceCount(), 1);  // the table's and ours
}

// Stands outside the fixture because its count has to include the dispatcher's own lock. Handles 1
// to 20 put both 1 and 17 in one bucket, so teardown has to clear more than one entry there.
// Instance 5 survives through `outside`, and its lock is the 21st deletion.
TEST(DispatcherTeardown, DestroysWhatNothingElseHolds) {
  ScopedRule deletes(OnThisThread(CountCalls(Hook::DeleteCriticalSection)));
  CClientReference outside;
  {
    std::optional<CClientDispatcher> dispatcher;
    dispatcher.emplace();
    for (int i = 0; i < 20; ++i) ASSERT_NE(dispatcher->CreateClient(), 0u);
    ASSERT_TRUE(dispatcher->FindClient(5, &outside));
    dispatcher.reset();
  }
  EXPECT_EQ(deletes.Calls(), 19u + 1u);  // 19 instances and the dispatcher's own lock
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->GetHandle(), 5u);
  outside.Release();
  EXPECT_EQ(deletes.Calls(), 21u);
}

TEST_F(DispatcherTest, BrokenLockFailsEverythingForGood) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  {
    ScopedRule fault(OnThisThread(FaultCall(Hook::EnterCriticalSection, 0, 1)));
    EXPECT_FALSE(m_dispatcher.FindClient(1, nullptr));
  }
  EXPECT_TRUE(CClientDispatcherTestPeer::IsBroken(m_dispatcher));
  // The injected fault is over by now, so the calls below fail because the dispatcher remembers
  // being broken. A count of zero shows that they do not even try the lock again.
  ScopedRule enters(MayNotFire(OnThisThread(CountCalls(Hook::EnterCriticalSection))));
  CClientReference found;
  EXPECT_FALSE(m_dispatcher.FindClient(1, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(m_dispatcher.IssueHandle(), 0u);
  EXPECT_EQ(m_dispatcher.CreateClient(), 0u);
  EXPECT_FALSE(m_dispatcher.FreeClient(1));
  EXPECT_FALSE(m_dispatcher.RemoveClient(1));
  EXPECT_EQ(enters.Calls(), 0u);
  EXPECT_EQ(Destroyed(), 0u);  // the registered instance waits for the teardown
}

// The lookup is complete by the time the lock is left, so its result and reference stand although
// the dispatcher is now marked broken.
TEST_F(DispatcherTest, FaultWhileLeavingKeepsTheResult) {
  ASSERT_EQ(m_dispatcher.CreateClient(), 1u);
  ScopedRule fault(OnThisThread(FaultCall(Hook::LeaveCriticalSection, 0, 1)));
  CClientReference found;
  EXPECT_TRUE(m_dispatcher.FindClient(1, &found));
  EXPECT_TRUE(found);
  EXPECT_TRUE(CClientDispatcherTestPeer::IsBroken(m_dispatcher));
}

}  // namespace
