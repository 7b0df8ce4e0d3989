// The lifetime search as it runs: each planned socket opened at its time,
// bound, left idle and tested through the asker, and what each step's
// result means for the sockets still waiting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_lifetime.h"
#include "tools/probe/probe_net.h"

namespace Probe {

// A test's request goes out this many times, kResendMs apart: one lost
// datagram must not pass for an expired mapping.
constexpr unsigned kTestSends = 3;

// What every socket of the search shares.
struct SearchSetup {
  std::string local;  // the address each socket binds to
  StunKit::Endpoint server;
  Form form;     // of every request
  Redirect how;  // the redirection the server follows
  Socket asker;  // sends every test
  unsigned bindWaitMs, answerWaitMs;
};

// Runs the plan, whose idle times go up to maxMs: the tests made go to tests
// in the order of their idle times, and why sockets were missing, if any
// were, to note.
void RunLifetimeSearch(const SearchSetup& setup, const std::vector<PlannedMapping>& plan, std::uint64_t maxMs,
                       std::vector<IdleTest>& tests, std::string& note);

}  // namespace Probe
