// The lifetime search's plan and its reading of the tests, and the requests
// that ask a server to answer to another mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_lifetime.h"
#include "tools/probe/probe_redirect.h"
#include "tools/stun-codec/stun_kit.h"

namespace {

using Probe::PlannedMapping;

std::vector<PlannedMapping> Rungs(const std::vector<PlannedMapping>& plan) {
  std::vector<PlannedMapping> rungs;
  for (const auto& m : plan)
    if (m.rung) rungs.push_back(m);
  return rungs;
}

TEST(PlanLifetime, ClimbsByHalfAndEndsAtTheMaximum) {
  for (const unsigned maxS : {1u, 2u, 8u, 30u, 40u, 300u, 3600u}) {
    SCOPED_TRACE(maxS);
    const auto rungs = Rungs(Probe::PlanLifetime(maxS, 300));
    ASSERT_FALSE(rungs.empty());
    EXPECT_EQ(rungs.front().idleMs, 1000u);
    EXPECT_EQ(rungs.back().idleMs, maxS * 1000u);
    for (std::size_t i = 1; i < rungs.size(); ++i) {
      EXPECT_GT(rungs[i].idleMs, rungs[i - 1].idleMs);
      // Half again each step; the one before the maximum stretches (by a
      // quarter at most) rather than leave a sliver of a last step.
      EXPECT_LE(rungs[i].idleMs * 8, rungs[i - 1].idleMs * 15 + 8);
      EXPECT_GE(rungs[i].idleMs - rungs[i - 1].idleMs, rungs[i - 1].idleMs / 4);
    }
  }
}

TEST(PlanLifetime, LaterSocketsDivideTheirStepWhenItsResultIsIn) {
  const unsigned wait = 300;
  const auto plan = Probe::PlanLifetime(300, wait);
  const auto rungs = Rungs(plan);
  EXPECT_LE(plan.size(), rungs.size() * Probe::kLifetimeSplits);
  for (std::size_t step = 0; step < rungs.size(); ++step) {
    SCOPED_TRACE(step);
    const std::uint64_t low = step == 0 ? 0 : rungs[step - 1].idleMs, high = rungs[step].idleMs;
    // Their idle times when the step's answer is overdue, in order.
    std::vector<std::uint64_t> idle;
    for (const auto& m : plan)
      if (!m.rung && m.step == static_cast<int>(step)) {
        ASSERT_LT(m.bindAtMs, high + wait) << "bound after it would be tested";
        idle.push_back(high + wait - m.bindAtMs);
      }
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(Probe::kLifetimeSplits - 1));
    const std::uint64_t width = (high - low) / Probe::kLifetimeSplits;
    std::uint64_t previous = high;
    for (const auto t : idle) {
      EXPECT_GT(t, low);
      EXPECT_LT(t, high);
      EXPECT_NEAR(static_cast<double>(previous - t), static_cast<double>(width), 1.0);
      previous = t;
    }
  }
}

struct ConcludeCase {
  const char* name;
  std::vector<Probe::IdleTest> tests;
  bool measured, hasHigh;
  std::uint64_t low, high;
  bool note;
};

TEST(ConcludeLifetime, BracketsTheLifetime) {
  const std::vector<ConcludeCase> cases = {
      {"nothing tested", {}, false, false, 0, 0, false},
      {"alive, then gone", {{1000, true}, {7600, true}, {8100, false}, {11400, false}}, true, true, 7600, 8100, false},
      {"outlived the maximum", {{1000, true}, {30000, true}}, true, false, 30000, 0, false},
      {"gone at once", {{1000, false}, {400, false}}, true, true, 0, 400, false},
      // A mapping gone before another outlived it: the bracket keeps to the
      // longest survivor and says so.
      {"contradicting", {{5000, true}, {3000, false}, {6000, false}}, true, true, 5000, 6000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe::LifetimeResult r;
    r.tests = c.tests;
    Probe::ConcludeLifetime(r);
    EXPECT_EQ(r.measured, c.measured);
    EXPECT_EQ(r.highMs.has_value(), c.hasHigh);
    EXPECT_EQ(r.lowMs, c.low);
    if (c.hasHigh) {
      EXPECT_EQ(r.highMs.value_or(0), c.high);
    }
    EXPECT_EQ(!r.note.empty(), c.note) << r.note;
  }
}

TEST(RedirectedRequest, NamesTheTargetAsTheServerReadsIt) {
  const StunKit::Endpoint target{0xC6336401, 40002};
  for (const auto form : {Probe::Form::Classic, Probe::Form::ClassicChangeRequest, Probe::Form::Newer}) {
    for (const auto how : {Probe::Redirect::ResponsePort, Probe::Redirect::ResponseAddress}) {
      SCOPED_TRACE(std::string(Probe::RedirectName(how)) + " " + Probe::Name(form));
      const auto bytes = Probe::RedirectedRequest(form, how, target);
      StunKit::Request r;
      ASSERT_TRUE(StunKit::ParseRequest(bytes.data(), bytes.size(), r));
      EXPECT_EQ(r.cookie, form == Probe::Form::Newer);
      EXPECT_EQ(r.changeFlags, 0u);
      EXPECT_EQ(r.responsePort, how == Probe::Redirect::ResponsePort ? target.port : 0);
      EXPECT_EQ(r.responseAddress, how == Probe::Redirect::ResponseAddress);
      EXPECT_TRUE(r.unknown.empty());
    }
  }
}

}  // namespace
