// Deadlines on the runtime clock.
#include <gtest/gtest.h>

#include "platform/os_sync.h"
#include "runtime/clock.h"
#include "runtime/deadline.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CDeadline;

TEST(Deadline, EndlessDurationStaysEndless) {
  CDeadline deadline(Os::INFINITE, true);
  EXPECT_NE(deadline.GetStart(), 0u);
  Os::Sleep(20);
  EXPECT_EQ(deadline.GetRemaining(Os::INFINITE), Os::INFINITE);
}

TEST(Deadline, RestartCountsDownToZero) {
  CDeadline deadline(Os::INFINITE, true);
  deadline.Restart(100);
  EXPECT_EQ(deadline.GetDuration(), 100u);
  Os::Sleep(30);
  const std::uint32_t left = deadline.GetRemaining(Os::INFINITE);
  EXPECT_LE(left, 71u);
  EXPECT_GT(left, 0u);
  Os::Sleep(80);
  EXPECT_EQ(deadline.GetRemaining(Os::INFINITE), 0u);
}

TEST(Deadline, ExplicitLimitOverridesTheDuration) {
  CDeadline deadline(Os::INFINITE, true);
  Os::Sleep(80);
  EXPECT_EQ(deadline.GetRemaining(50), 0u);
  const std::uint32_t left = deadline.GetRemaining(100000);
  EXPECT_LE(left, 100000u - 80u);
  EXPECT_GT(left, 90000u);
}

TEST(Deadline, NotStartedMeasuresFromClockZero) {
  CDeadline deadline(1000, false);
  EXPECT_EQ(deadline.GetStart(), 0u);
  EXPECT_EQ(deadline.GetElapsed(), KivRT::GetClockMilliseconds());
  // Only a machine up for less than a second would see time left.
  EXPECT_LT(deadline.GetRemaining(Os::INFINITE), 1000u);
}

TEST(Deadline, FailedClockReadingEndsTheWaitAtOnce) {
  KivRT::CCounterFrequencyCache cache;
  CDeadline deadline(5000, true);
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::QueryPerformanceCounter, Os::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(deadline.GetElapsedClamped(), Os::INFINITE);
  EXPECT_EQ(deadline.GetRemaining(Os::INFINITE), 0u);
}

}  // namespace
