#include "runtime/critical_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "support/seam_rules.h"
#include "support/case_name.h"

namespace {

using KivRT::CCriticalSectionLock;
using KivRT::CGuardedCriticalSection;
using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::FaultCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::ScopedRule;

TEST(GuardedCriticalSection, BeginsWithItsTags) {
  CGuardedCriticalSection section("test");
  const unsigned char expected[8] = {0x43, 0x72, 0x74, 0x53, 0x42, 0x6F, 0x64, 0x79};
  EXPECT_EQ(std::memcmp(&section, expected, sizeof expected), 0);
}

TEST(GuardedCriticalSection, UsableAfterConstructionAndSecondInitializeIsHarmless) {
  CGuardedCriticalSection section("test");
  EXPECT_TRUE(section.IsInitialized());
  EXPECT_FALSE(section.IsBroken());
  ScopedRule init(MayNotFire(CountCalls(Hook::InitializeCriticalSectionAndSpinCount)));
  EXPECT_TRUE(section.Initialize());
  EXPECT_EQ(init.Calls(), 0u);
  CCriticalSectionLock lock;
  EXPECT_TRUE(lock.Acquire(&section));
}

struct InitFailure {
  const char* name;
  Os::Seam::Rule rule;
};

class GuardedCriticalSectionInitFailure : public ::testing::TestWithParam<InitFailure> {};

TEST_P(GuardedCriticalSectionInitFailure, StaysBrokenAndIsNeverDeleted) {
  ScopedRule deletes(MayNotFire(CountCalls(Hook::DeleteCriticalSection)));
  ScopedRule enters(MayNotFire(CountCalls(Hook::EnterCriticalSection)));
  {
    ScopedRule failure(GetParam().rule);
    CGuardedCriticalSection section("test");
    EXPECT_EQ(failure.Injections(), 1u);
    EXPECT_TRUE(section.IsBroken());
    EXPECT_FALSE(section.IsInitialized());
    CCriticalSectionLock lock;
    EXPECT_FALSE(lock.Acquire(&section));
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(enters.Calls(), 0u);
  }
  EXPECT_EQ(deletes.Calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardedCriticalSectionInitFailure,
                         ::testing::Values(InitFailure{"Fails", FailCall(Hook::InitializeCriticalSectionAndSpinCount, 8)},
                                           InitFailure{"Faults", FaultCall(Hook::InitializeCriticalSectionAndSpinCount)}),
                         TestSupport::CaseName());

TEST(GuardedCriticalSection, DestroyKeepsLastErrorAndDeletesOnce) {
  ScopedRule deletes(CountCalls(Hook::DeleteCriticalSection));
  {
    CGuardedCriticalSection section("test");
    Os::SetLastError(1234);
    section.Destroy();
    EXPECT_EQ(Os::GetLastError(), 1234u);
    EXPECT_TRUE(section.IsBroken());
    EXPECT_FALSE(section.IsInitialized());
    CCriticalSectionLock lock;
    EXPECT_FALSE(lock.Acquire(&section));
  }  // the destructor finds nothing left to delete
  EXPECT_EQ(deletes.Calls(), 1u);
}

TEST(CriticalSectionLock, HolderProtocol) {
  CGuardedCriticalSection first("first");
  CGuardedCriticalSection second("second");
  ScopedRule leaves(CountCalls(Hook::LeaveCriticalSection));
  CCriticalSectionLock lock;
  EXPECT_FALSE(lock.Acquire(nullptr));
  lock.Release();  // empty holder: nothing happens
  EXPECT_EQ(leaves.Calls(), 0u);
  ASSERT_TRUE(lock.Acquire(&first));
  EXPECT_FALSE(lock.Acquire(&second));  // already holds one
  EXPECT_FALSE(second.IsBroken());
  lock.Release();
  lock.Release();
  EXPECT_EQ(leaves.Calls(), 1u);
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_FALSE(first.IsBroken());
  EXPECT_TRUE(lock.Acquire(&second));
}

TEST(CriticalSectionLock, RecursiveOnTheOwningThread) {
  CGuardedCriticalSection section("test");
  CCriticalSectionLock outer, inner;
  ASSERT_TRUE(outer.Acquire(&section));
  EXPECT_TRUE(inner.Acquire(&section));
}

TEST(CriticalSectionLock, ReleaseKeepsLastError) {
  CGuardedCriticalSection section("test");
  CCriticalSectionLock lock;
  ASSERT_TRUE(lock.Acquire(&section));
  Os::SetLastError(87);
  lock.Release();
  EXPECT_EQ(Os::GetLastError(), 87u);
}

TEST(CriticalSectionLock, FaultWhileEnteringBreaksForGood) {
  CGuardedCriticalSection section("test");
  {
    ScopedRule fault(FaultCall(Hook::EnterCriticalSection, 0, 1));
    Os::SetLastError(55);
    CCriticalSectionLock lock;
    EXPECT_FALSE(lock.Acquire(&section));
    EXPECT_EQ(fault.Injections(), 1u);
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(Os::GetLastError(), 55u);  // a fault sets no value of its own
  }
  EXPECT_TRUE(section.IsBroken());
  ScopedRule enters(MayNotFire(CountCalls(Hook::EnterCriticalSection)));
  CCriticalSectionLock again;
  EXPECT_FALSE(again.Acquire(&section));
  EXPECT_EQ(enters.Calls(), 0u);
}

TEST(CriticalSectionLock, FaultWhileLeavingCompletesTheReleaseAndBreaks) {
  CGuardedCriticalSection section("test");
  CCriticalSectionLock lock;
  ASSERT_TRUE(lock.Acquire(&section));
  {
    ScopedRule fault(FaultCall(Hook::LeaveCriticalSection, 0, 1));
    Os::SetLastError(87);
    lock.Release();
    EXPECT_EQ(fault.Injections(), 1u);
    EXPECT_EQ(Os::GetLastError(), 87u);
  }
  EXPECT_TRUE(section.IsBroken());
  EXPECT_TRUE(lock.IsHeld());  // the held flag keeps its value
  lock.Release();              // the record is forgotten: nothing left to leave

  // Another thread is refused at once, without entering (this thread may
  // still own the section).
  ScopedRule enters(MayNotFire(CountCalls(Hook::EnterCriticalSection)));
  bool acquired = true;
  std::thread other([&] {
    CCriticalSectionLock theirs;
    acquired = theirs.Acquire(&section);
  });
  other.join();
  EXPECT_FALSE(acquired);
  EXPECT_EQ(enters.Calls(), 0u);
}

TEST(CriticalSectionLock, ExcludesOtherThreads) {
  CGuardedCriticalSection section("test");
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      CCriticalSectionLock lock;
      ASSERT_TRUE(lock.Acquire(&section));
      counter = counter + 1;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 6000);
}

}  // namespace
