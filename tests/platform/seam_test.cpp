// The failure-injection seam itself: what a rule matches, and that a rule
// which had to act and never did is reported.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::ScopedRule;

std::vector<std::string>* g_missed = nullptr;

// Collects the reports instead of failing, for the length of one test.
class MissedRules : public ::testing::Test {
 protected:
  MissedRules() {
    g_missed = &m_missed;
    Os::Seam::SetMissedRuleReport([](const Os::Seam::Rule& rule, unsigned calls) {
      g_missed->push_back(std::string(Os::Seam::Name(rule.hook)) + "/" + std::to_string(calls));
    });
  }
  ~MissedRules() override {
    QelcTest::InstallSeamReport();
    g_missed = nullptr;
  }
  std::vector<std::string> m_missed;
};

TEST_F(MissedRules, ReportsRulesThatNeverActed) {
  {
    ScopedRule unused(FailCall(Hook::getnameinfo, 5));
    ScopedRule counted(CountCalls(Hook::timeEndPeriod));
    ScopedRule skippedPast(FailCall(Hook::MemAlloc, 8, 0, /*skip=*/1));
    Os::MemFree(Os::MemAlloc(4));  // seen, skipped, nothing injected
  }
  EXPECT_EQ(m_missed, (std::vector<std::string>{"MemAlloc/1", "timeEndPeriod/0", "getnameinfo/0"}));
}

TEST_F(MissedRules, QuietForRulesThatActedOrMayNotFire) {
  {
    ScopedRule failing(FailCall(Hook::MemAlloc, 8));
    ScopedRule optional(MayNotFire(FailCall(Hook::getnameinfo, 5)));
    ScopedRule counted(CountCalls(Hook::MemRealloc));
    Os::SetLastError(0);
    EXPECT_EQ(Os::MemAlloc(4), nullptr);
    EXPECT_EQ(Os::GetLastError(), 8u);
    Os::MemFree(Os::MemRealloc(nullptr, 4));
  }
  EXPECT_TRUE(m_missed.empty());
}

TEST(SeamRules, NewestFirstAndOtherThreadsOnlyWhenAsked) {
  ScopedRule older(FailCall(Hook::MemAlloc, 1));
  ScopedRule newer(Os::Seam::OnThisThread(FailCall(Hook::MemAlloc, 2, 0, 0, 1)));
  std::thread other([] {
    Os::SetLastError(0);
    EXPECT_EQ(Os::MemAlloc(4), nullptr);
    EXPECT_EQ(Os::GetLastError(), 1u);
  });
  other.join();
  EXPECT_EQ(Os::MemAlloc(4), nullptr);
  EXPECT_EQ(Os::GetLastError(), 2u);
  EXPECT_EQ(Os::MemAlloc(4), nullptr);  // the newer rule is used up
  EXPECT_EQ(Os::GetLastError(), 1u);
  EXPECT_EQ(newer.Injections(), 1u);
  EXPECT_EQ(older.Injections(), 2u);
}

}  // namespace
