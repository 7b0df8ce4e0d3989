// How long an idle mapping lives. Sockets bind to the server and then stay
// silent; when one has been idle for the time under test, a second socket
// asks the server to answer to that socket's mapping. The answer arrives only
// while the mapping lives. Many sockets wait at once, so the run lasts about
// as long as the lifetime itself: a ladder of idle times rising by half each
// step, and beside every step sockets bound later that, when that step is the
// first to fail, divide its interval at the same moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/probe/probe_redirect.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// One socket of the search, as planned: when it binds (after the start) and,
// for a step of the ladder, after how long an idle time it is tested. The
// others are tested only when their step is the first to fail.
struct PlannedMapping {
  std::uint64_t bindAtMs = 0;
  bool rung = false;
  std::uint64_t idleMs = 0;  // rungs only
  int step = 0;              // the ladder step it belongs to, from 0
};

constexpr int kLifetimeSplits = 8;  // each step's interval is cut into this many

// The whole plan for idle times up to maxS; answerWaitMs is how long a test
// waits for its answer, which the later sockets' bind times make up for.
std::vector<PlannedMapping> PlanLifetime(unsigned maxS, unsigned answerWaitMs);

struct IdleTest {
  std::uint64_t idleMs = 0;
  bool alive = false;
};

struct LifetimeResult {
  bool run = false;       // the server could be asked at all
  std::optional<Redirect> method;  // the redirection the server follows, once found
  Form form = Form::None;  // the form of the search's requests
  unsigned maxS = 0;
  std::vector<IdleTest> tests;
  // From the tests: the longest idle time a mapping survived and the
  // shortest after which one was gone (none: every mapping outlived maxS).
  bool measured = false;
  std::uint64_t lowMs = 0;
  std::optional<std::uint64_t> highMs;
  std::string note;
};

// Fills measured, lowMs, highMs and a note on contradicting tests.
void ConcludeLifetime(LifetimeResult& result);

// waitMs: the wait of each binding and of the checks before the search;
// known: the form the server answers, when discovery found it.
LifetimeResult MeasureLifetime(const std::string& localAddress, const StunKit::Endpoint& server, unsigned maxS,
                               unsigned waitMs, Form known = Form::None);

}  // namespace Probe
