#include "tools/probe/probe_lifetime.h"

#include <algorithm>

#include "tools/probe/probe_binding.h"
#include "tools/probe/probe_lifetime_search.h"
#include "tools/probe/probe_net.h"
#include "tools/probe/probe_redirect.h"

namespace Probe {
namespace {

using StunKit::Endpoint;

constexpr std::uint64_t kFirstRungMs = 1000;

enum class Arrival { Nowhere, Target, Asker };

// The server asked from asker to answer to target's mapping: where the
// answer lands.
Arrival TryRedirect(Socket asker, Socket target, const Endpoint& server, Form form, Redirect how, const Endpoint& mapped,
                    unsigned waitMs) {
  CTransactions x;
  const std::size_t id = x.Add(asker, server, RedirectedRequest(form, how, mapped), target);
  x.Run(waitMs);
  if (x[id].AnsweredOn(target)) return Arrival::Target;
  return x[id].answered() ? Arrival::Asker : Arrival::Nowhere;
}

}  // namespace

std::vector<PlannedMapping> PlanLifetime(unsigned maxS, unsigned answerWaitMs) {
  std::vector<PlannedMapping> plan;
  const std::uint64_t maxMs = std::uint64_t{maxS} * 1000u;
  std::uint64_t previous = 0;
  for (int step = 0; previous < maxMs; ++step) {
    // Half as long again each step; the last one is the maximum itself.
    std::uint64_t idle = step == 0 ? kFirstRungMs : previous * 3 / 2;
    if (idle > maxMs || maxMs - idle < idle / 4) idle = maxMs;
    PlannedMapping rung;
    rung.rung = true;
    rung.idleMs = idle;
    rung.step = step;
    plan.push_back(rung);
    // Tested when this step's result is in (idle + answerWait after the
    // start), sockets bound this much later have idle times that cut the
    // interval (previous, idle) into equal parts.
    const std::uint64_t width = idle - previous;
    for (int i = 1; i < kLifetimeSplits; ++i) {
      PlannedMapping split;
      split.bindAtMs = answerWaitMs + width * static_cast<std::uint64_t>(i) / kLifetimeSplits;
      split.step = step;
      plan.push_back(split);
    }
    previous = idle;
  }
  return plan;
}

void ConcludeLifetime(LifetimeResult& r) {
  r.measured = false;
  r.highMs.reset();
  r.lowMs = 0;
  bool anyAlive = false;
  for (const auto& t : r.tests)
    if (t.alive) {
      r.lowMs = std::max(r.lowMs, t.idleMs);
      anyAlive = true;
    }
  int contradicting = 0;
  for (const auto& t : r.tests) {
    if (t.alive) continue;
    if (anyAlive && t.idleMs <= r.lowMs) {
      ++contradicting;
    } else if (!r.highMs || t.idleMs < *r.highMs) {
      r.highMs = t.idleMs;
    }
  }
  r.measured = anyAlive || r.highMs;
  if (contradicting > 0) {
    std::string text = std::to_string(contradicting) + " mapping(s) were gone after an idle time that another "
                       "outlived: the NAT's timer is not the same for every mapping, or answers were lost";
    r.note = r.note.empty() ? text : r.note + "; " + text;
  }
}

LifetimeResult MeasureLifetime(const std::string& localAddress, const Endpoint& server, unsigned maxS,
                               unsigned waitMs, Form known) {
  LifetimeResult r;
  r.maxS = maxS;
  std::string error;
  Socket asker = kNoSocket, target = kNoSocket;
  if (!OpenPair(localAddress, asker, target, error)) {
    r.note = "the lifetime test could not run: " + error;
    return r;
  }
  const Binding b = BindFrom(target, server, waitMs, known);
  bool answeredAsker = false;
  if (b.answered) {
    r.form = b.form;
    // Which redirection the server follows, tried on a fresh mapping: the
    // answer must reach that mapping's socket, not the one that asked.
    for (const Redirect how : {Redirect::ResponsePort, Redirect::ResponseAddress}) {
      const Arrival arrival = TryRedirect(asker, target, server, b.form, how, b.mapped, waitMs);
      if (arrival == Arrival::Target) {
        r.run = true;
        r.method = how;
        break;
      }
      answeredAsker = answeredAsker || arrival == Arrival::Asker;
    }
  }
  CloseSocket(target);
  if (!b.answered) {
    r.note = "no answer to a binding request";
  } else if (!r.run) {
    r.note = answeredAsker ? "the server answers the asking socket itself: it follows neither RESPONSE-PORT nor "
                             "RESPONSE-ADDRESS, so no other mapping can be tested through it"
                           : "a request with RESPONSE-PORT or RESPONSE-ADDRESS got no answer at the socket it named";
  }
  if (!r.run) {
    CloseSocket(asker);
    return r;
  }
  // Long enough for an answer after the last of the test's sends.
  const unsigned answerWait = std::max(300u, std::min(2000u, (kTestSends - 1) * kResendMs + 4 * b.rttMs + 100));
  RunLifetimeSearch(SearchSetup{localAddress, server, r.form, *r.method, asker, waitMs, answerWait},
                    PlanLifetime(maxS, answerWait), std::uint64_t{maxS} * 1000u, r.tests, r.note);
  CloseSocket(asker);
  ConcludeLifetime(r);
  return r;
}

}  // namespace Probe
