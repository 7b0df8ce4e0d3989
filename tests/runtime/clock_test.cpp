// The runtime clock and the load-time timer resolution.
#include <gtest/gtest.h>

#include "platform/os_sync.h"
#include "platform/os_time.h"
#include "runtime/clock.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::ScopedRule;

// Restores the process-wide cache after a test that spoiled it.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { KivRT::CCounterFrequencyCache restore; }
};

TEST_F(ClockTest, AdvancesWithTime) {
  KivRT::CCounterFrequencyCache cache;
  ASSERT_GT(KivRT::CCounterFrequencyCache::GetCachedFrequency(), 0);
  const auto start = KivRT::GetClockMilliseconds();
  EXPECT_NE(start, 0u);
  Os::Sleep(30);
  const auto elapsed = KivRT::GetClockMilliseconds() - start;
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 5000u);
}

TEST_F(ClockTest, UnreadableCounterGivesZero) {
  KivRT::CCounterFrequencyCache cache;
  ScopedRule rule(FailCall(Hook::QueryPerformanceCounter, Os::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(KivRT::GetClockMilliseconds(), 0u);
}

TEST_F(ClockTest, WithoutCachedFrequencyAsksEachTime) {
  {
    ScopedRule rule(FailCall(Hook::QueryPerformanceFrequency, Os::ERROR_INVALID_PARAMETER));
    KivRT::CCounterFrequencyCache failed;
    EXPECT_EQ(KivRT::CCounterFrequencyCache::GetCachedFrequency(), 0);
    EXPECT_EQ(KivRT::GetClockMilliseconds(), 0u);
  }
  ScopedRule count(Os::Seam::CountCalls(Hook::QueryPerformanceFrequency));
  EXPECT_NE(KivRT::GetClockMilliseconds(), 0u);
  EXPECT_NE(KivRT::GetClockMilliseconds(), 0u);
  EXPECT_EQ(count.Calls(), 2u);
}

TEST_F(ClockTest, CachedFrequencyIsNotQueriedAgain) {
  KivRT::CCounterFrequencyCache cache;
  ScopedRule count(Os::Seam::MayNotFire(Os::Seam::CountCalls(Hook::QueryPerformanceFrequency)));
  KivRT::GetClockMilliseconds();
  EXPECT_EQ(count.Calls(), 0u);
}

struct PeriodCase {
  const char* name;
  bool beginFails;
  unsigned endCalls;
};

class TimerResolution : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerResolution, EndsThePeriodOnlyWhenItBegan) {
  ScopedRule end(Os::Seam::MayNotFire(Os::Seam::CountCalls(Hook::timeEndPeriod)));
  {
    ScopedRule begin(GetParam().beginFails ? FailCall(Hook::timeBeginPeriod, 0, Os::TIMERR_NOCANDO)
                                           : Os::Seam::CountCalls(Hook::timeBeginPeriod));
    KivRT::CTimerResolution resolution;
    EXPECT_EQ(resolution.IsActive(), !GetParam().beginFails);
    EXPECT_EQ(begin.Calls(), 1u);
    EXPECT_EQ(end.Calls(), 0u);
  }
  EXPECT_EQ(end.Calls(), GetParam().endCalls);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerResolution,
                         ::testing::Values(PeriodCase{"Granted", false, 1}, PeriodCase{"Refused", true, 0}),
                         TestSupport::CaseName());

}  // namespace
