#include "tools/probe/probe_lifetime.h"

#include <algorithm>

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::NowMs;

constexpr std::uint64_t kFirstRungMs = 1000;
// A test's request goes out this many times, kResendMs apart: one lost
// datagram must not pass for an expired mapping.
constexpr unsigned kTestSends = 3;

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

// One socket of the search while it runs.
struct Mapping {
  PlannedMapping plan;
  Socket fd = kNoSocket;
  // Lost: its binding went unanswered; Retired: closed with nothing left to tell.
  enum class State { Planned, Binding, Idle, Testing, Done, Lost, Retired } state = State::Planned;
  std::size_t binding = 0, test = 0;  // their transactions
  std::uint64_t since = 0;            // when the binding or the test began
  std::uint64_t boundAt = 0;          // its idle time starts with the binding's last answer
  Endpoint mapped;
  IdleTest result;
};

class CSearch {
 public:
  CSearch(const std::string& local, const Endpoint& server, Form form, Redirect how, Socket asker, unsigned bindWaitMs,
          unsigned answerWaitMs)
      : m_local(local), m_server(server), m_form(form), m_how(how), m_asker(asker), m_bindWait(bindWaitMs),
        m_answerWait(answerWaitMs) {}
  ~CSearch() {
    for (auto& m : m_mappings) CloseSocket(m.fd);
  }

  void Run(const std::vector<PlannedMapping>& plan, std::uint64_t maxMs, std::vector<IdleTest>& tests, std::string& note);

 private:
  void Advance(Mapping& m, std::uint64_t now);
  void StartTest(Mapping& m, std::uint64_t now);
  void Finish(Mapping& m, bool alive);
  void Stray(Socket fd);
  std::uint64_t NextEvent(const Mapping& m) const;
  void Retire(Mapping& m);
  static bool Waiting(const Mapping& m) {
    return m.state == Mapping::State::Planned || m.state == Mapping::State::Binding || m.state == Mapping::State::Idle;
  }

  std::string m_local;
  Endpoint m_server;
  Form m_form;
  Redirect m_how;
  Socket m_asker;
  unsigned m_bindWait, m_answerWait;
  std::uint64_t m_start = 0;
  CTransactions m_x;
  std::vector<Mapping> m_mappings;
  bool m_failed = false;  // a step failed: the sockets still idle divide its interval
  int m_openFailures = 0;
  int m_lost = 0;
  std::uint64_t m_passedMs = 0;  // the longest idle time a step survived
};

void CSearch::Retire(Mapping& m) {
  if (m.fd == kNoSocket) return;
  m_x.Forget(m.fd);
  CloseSocket(m.fd);
  m.fd = kNoSocket;
}

void CSearch::StartTest(Mapping& m, std::uint64_t now) {
  m.test = m_x.Add(m_asker, m_server, RedirectedRequest(m_form, m_how, m.mapped), m.fd, kTestSends);
  m.state = Mapping::State::Testing;
  m.since = now;
  m.result.idleMs = now - m.boundAt;
}

void CSearch::Finish(Mapping& m, bool alive) {
  m.state = Mapping::State::Done;
  m.result.alive = alive;
  m_x.Stop(m.test);
  Retire(m);
  if (!m.plan.rung || m_failed) return;
  const std::uint64_t now = NowMs();
  for (auto& other : m_mappings) {
    if (!Waiting(other) || other.plan.rung) continue;
    if (alive) {
      // The step held: the sockets that would have divided it are done.
      if (other.plan.step == m.plan.step) {
        other.state = Mapping::State::Retired;
        Retire(other);
      }
    } else if (other.state == Mapping::State::Idle && now - other.boundAt > m_passedMs &&
               now - other.boundAt < m.result.idleMs) {
      // The first step to fail: the sockets idle for less than it, and longer
      // than the last step that held, are tested now.
      StartTest(other, now);
    } else {
      other.state = Mapping::State::Retired;
      Retire(other);
    }
  }
  if (alive) m_passedMs = std::max(m_passedMs, m.result.idleMs);
  if (!alive) {
    m_failed = true;
    for (auto& other : m_mappings)
      if (other.plan.rung && other.state != Mapping::State::Done && other.state != Mapping::State::Lost) {
        other.state = Mapping::State::Retired;
        Retire(other);
      }
  }
}

void CSearch::Advance(Mapping& m, std::uint64_t now) {
  switch (m.state) {
    case Mapping::State::Planned: {
      if (now < m_start + m.plan.bindAtMs) return;
      std::string error;
      m.fd = OpenSocket(m_local, 0, error);
      if (m.fd == kNoSocket) {
        ++m_openFailures;
        m.state = Mapping::State::Lost;
        return;
      }
      m.binding = m_x.Add(m.fd, m_server, FormRequest(m_form, 0));
      m.state = Mapping::State::Binding;
      m.since = now;
      return;
    }
    case Mapping::State::Binding: {
      const Transaction& t = m_x[m.binding];
      if (t.answered()) {
        const Reading reading = ReadAnswer(t.firstAnswer.data(), t.firstAnswer.size());
        if (reading.response) {
          m.mapped = reading.mapped;
          m.state = Mapping::State::Idle;
          m.boundAt = t.answers.back().arrivedMs;
          return;
        }
      }
      if (t.answered() || now >= m.since + m_bindWait) {
        m.state = Mapping::State::Lost;
        ++m_lost;
        Retire(m);
      }
      return;
    }
    case Mapping::State::Idle:
      // A late answer to a resent binding: the idle time starts again.
      m.boundAt = m_x[m.binding].answers.back().arrivedMs;
      if (m.plan.rung && now >= m.boundAt + m.plan.idleMs) StartTest(m, now);
      return;
    case Mapping::State::Testing:
      if (m_x[m.test].AnsweredOn(m.fd)) Finish(m, true);
      else if (now >= m.since + m_answerWait) Finish(m, false);
      return;
    case Mapping::State::Done:
    case Mapping::State::Lost:
    case Mapping::State::Retired:
      return;
  }
}

std::uint64_t CSearch::NextEvent(const Mapping& m) const {
  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  switch (m.state) {
    case Mapping::State::Planned: return m_start + m.plan.bindAtMs;
    case Mapping::State::Binding: return m.since + m_bindWait;
    case Mapping::State::Idle: return m.plan.rung ? m.boundAt + m.plan.idleMs : kNever;
    case Mapping::State::Testing: return m.since + m_answerWait;
    default: return kNever;
  }
}

// A datagram that answers nothing of this socket's: another test's answer
// reached it (its mapping took over a port that expired), which refreshed
// the mapping, so its idle time means nothing any more.
void CSearch::Stray(Socket fd) {
  for (auto& m : m_mappings)
    if (m.fd == fd && m.state == Mapping::State::Idle) {
      m.state = Mapping::State::Retired;
      Retire(m);
    }
}

void CSearch::Run(const std::vector<PlannedMapping>& plan, std::uint64_t maxMs, std::vector<IdleTest>& tests,
                  std::string& note) {
  m_start = NowMs();
  m_mappings.resize(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) m_mappings[i].plan = plan[i];
  // The asker's own answers (a server that ignored the redirection after
  // all) are of no use; strays elsewhere retire their socket.
  m_x.onStray = [this](Socket fd, const std::uint8_t*, std::size_t, const Endpoint&) { Stray(fd); };
  // Every event lies within this; the bound only guards against a clock that jumps.
  const std::uint64_t hardEnd = m_start + maxMs + 2u * m_bindWait + 2u * m_answerWait + 1000u;
  while (true) {
    const std::uint64_t now = NowMs();
    std::uint64_t next = ~std::uint64_t{0};
    bool running = false;  // a step still to be tested, or a test waiting for its answer
    for (auto& m : m_mappings) {
      Advance(m, now);
      if (m.state == Mapping::State::Done || m.state == Mapping::State::Lost || m.state == Mapping::State::Retired)
        continue;
      running = running || m.plan.rung || m.state == Mapping::State::Testing;
      next = std::min(next, NextEvent(m));
    }
    if (!running || now >= hardEnd) break;
    m_x.Poll(std::min(next, hardEnd));
  }
  for (const auto& m : m_mappings)
    if (m.state == Mapping::State::Done) tests.push_back(m.result);
  std::sort(tests.begin(), tests.end(), [](const IdleTest& a, const IdleTest& b) { return a.idleMs < b.idleMs; });
  if (m_openFailures > 0) note = std::to_string(m_openFailures) + " of the search's sockets could not be opened";
  else if (m_lost > 0) note = std::to_string(m_lost) + " of the search's bindings went unanswered";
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
  {
    CSearch search(localAddress, server, r.form, *r.method, asker, waitMs, answerWait);
    search.Run(PlanLifetime(maxS, answerWait), std::uint64_t{maxS} * 1000u, r.tests, r.note);
  }
  CloseSocket(asker);
  ConcludeLifetime(r);
  return r;
}

}  // namespace Probe
