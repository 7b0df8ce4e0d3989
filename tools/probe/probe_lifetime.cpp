#include "tools/probe/probe_lifetime.h"


#include <algorithm>
#include <memory>

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::NowMs;

constexpr std::uint64_t kFirstRungMs = 1000;
// A test's request goes out this many times, 100 ms apart: one lost datagram
// must not pass for an expired mapping.
constexpr int kTestSends = 3;
constexpr unsigned kTestResendMs = 100;

enum class Arrival { Nowhere, Target, Asker };

// The server asked from asker to answer to target's mapping: where the
// answer lands.
Arrival TryRedirect(Socket asker, Socket target, const Endpoint& server, Form form, Redirect how, const Endpoint& mapped,
                    unsigned waitMs) {
  const std::vector<std::uint8_t> request = RedirectedRequest(form, how, mapped);
  const std::uint64_t end = NowMs() + waitMs;
  std::uint64_t nextSend = 0;
  unsigned interval = 100;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t now = NowMs(); now < end; now = NowMs()) {
    if (now >= nextSend) {
      SendDatagram(asker, server, request);
      nextSend = now + interval;
      interval *= 2;
    }
    const Socket p[2] = {target, asker};
    bool readable[2] = {};
    if (StunKit::WaitReadable(p, 2, static_cast<int>(std::min(nextSend, end) - now), readable) <= 0) continue;
    for (int i = 0; i < 2; ++i)
      while (readable[i] && ReceiveDatagram(p[i], bytes))
        if (AnswersTo(bytes.data(), bytes.size(), request)) return i == 0 ? Arrival::Target : Arrival::Asker;
  }
  return Arrival::Nowhere;
}

// One socket of the search while it runs.
struct Mapping {
  PlannedMapping plan;
  Socket fd = kNoSocket;
  // Lost: its binding went unanswered; Retired: closed with nothing left to tell.
  enum class State { Planned, Binding, Idle, Testing, Done, Lost, Retired } state = State::Planned;
  std::vector<std::uint8_t> request;  // the binding, then the test
  std::uint64_t firstSend = 0, nextSend = 0;
  unsigned interval = 100;
  int sends = 0;
  std::uint64_t boundAt = 0;  // its idle time starts with the binding's answer
  Endpoint mapped;
  IdleTest test;
};

class CSearch {
 public:
  CSearch(const std::string& local, const Endpoint& server, Form form, Redirect how, Socket asker, unsigned bindWaitMs,
          unsigned answerWaitMs)
      : m_local(local), m_server(server), m_form(form), m_how(how), m_asker(asker), m_bindWait(bindWaitMs),
        m_answerWait(answerWaitMs) {}
  ~CSearch() {
    for (auto& m : m_mappings)
      CloseSocket(m.fd);
  }

  void Run(const std::vector<PlannedMapping>& plan, std::uint64_t maxMs, std::vector<IdleTest>& tests, std::string& note);

 private:
  void Advance(Mapping& m, std::uint64_t now);
  void StartTest(Mapping& m, std::uint64_t now);
  void Finish(Mapping& m, bool alive);
  void Receive(Mapping& m, std::uint64_t now);
  std::uint64_t NextEvent(const Mapping& m) const;
  void Retire(Mapping& m);

  std::string m_local;
  Endpoint m_server;
  Form m_form;
  Redirect m_how;
  Socket m_asker;
  unsigned m_bindWait, m_answerWait;
  std::uint64_t m_start = 0;
  std::vector<Mapping> m_mappings;
  bool m_failed = false;  // a step failed: the sockets still idle divide its interval
  int m_openFailures = 0;
  int m_lost = 0;
  std::uint64_t m_passedMs = 0;  // the longest idle time a step survived
};

void CSearch::Retire(Mapping& m) {
  CloseSocket(m.fd);
  m.fd = kNoSocket;
}

void CSearch::StartTest(Mapping& m, std::uint64_t now) {
  m.request = RedirectedRequest(m_form, m_how, m.mapped);
  m.state = Mapping::State::Testing;
  m.firstSend = now;
  m.sends = 0;
  m.nextSend = now;
  m.test.idleMs = now - m.boundAt;
}

void CSearch::Finish(Mapping& m, bool alive) {
  m.state = Mapping::State::Done;
  m.test.alive = alive;
  Retire(m);
  if (!m.plan.rung || m_failed) return;
  const std::uint64_t now = NowMs();
  for (auto& other : m_mappings) {
    const bool waiting = other.state == Mapping::State::Planned || other.state == Mapping::State::Binding ||
                         other.state == Mapping::State::Idle;
    if (!waiting || other.plan.rung) continue;
    if (alive) {
      // The step held: the sockets that would have divided it are done.
      if (other.plan.step == m.plan.step) {
        other.state = Mapping::State::Retired;
        Retire(other);
      }
    } else if (other.state == Mapping::State::Idle && now - other.boundAt > m_passedMs &&
               now - other.boundAt < m.test.idleMs) {
      // The first step to fail: the sockets idle for less than it, and longer
      // than the last step that held, are tested now.
      StartTest(other, now);
    } else {
      other.state = Mapping::State::Retired;
      Retire(other);
    }
  }
  if (alive) m_passedMs = std::max(m_passedMs, m.test.idleMs);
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
      m.request = FormRequest(m_form, 0);
      m.state = Mapping::State::Binding;
      m.firstSend = m.nextSend = now;
      m.interval = 100;
      [[fallthrough]];
    }
    case Mapping::State::Binding:
      if (now >= m.firstSend + m_bindWait) {
        m.state = Mapping::State::Lost;
        ++m_lost;
        Retire(m);
      } else if (now >= m.nextSend) {
        SendDatagram(m.fd, m_server, m.request);
        m.nextSend = now + m.interval;
        m.interval *= 2;
      }
      return;
    case Mapping::State::Idle:
      if (m.plan.rung && now >= m.boundAt + m.plan.idleMs) StartTest(m, now);
      if (m.state != Mapping::State::Testing) return;
      [[fallthrough]];
    case Mapping::State::Testing:
      if (now >= m.firstSend + m_answerWait) {
        Finish(m, false);
      } else if (m.sends < kTestSends && now >= m.nextSend) {
        SendDatagram(m_asker, m_server, m.request);
        ++m.sends;
        m.nextSend = now + kTestResendMs;
      }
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
    case Mapping::State::Binding: return std::min(m.nextSend, m.firstSend + m_bindWait);
    case Mapping::State::Idle: return m.plan.rung ? m.boundAt + m.plan.idleMs : kNever;
    case Mapping::State::Testing:
      return m.sends < kTestSends ? std::min(m.nextSend, m.firstSend + m_answerWait) : m.firstSend + m_answerWait;
    default: return kNever;
  }
}

void CSearch::Receive(Mapping& m, std::uint64_t now) {
  std::vector<std::uint8_t> bytes;
  while (m.fd != kNoSocket && ReceiveDatagram(m.fd, bytes)) {
    if (!AnswersTo(bytes.data(), bytes.size(), m.request)) {
      if (bytes.size() >= StunKit::kHeaderSize && m.state == Mapping::State::Idle) {
        // Another test's answer reached this socket (its mapping took over a
        // port that expired): the datagram refreshed the mapping, so its idle
        // time means nothing any more.
        m.state = Mapping::State::Retired;
        Retire(m);
      }
      continue;
    }
    if (m.state == Mapping::State::Binding) {
      const Reading reading = ReadAnswer(bytes.data(), bytes.size());
      if (!reading.response) continue;
      m.mapped = reading.mapped;
      m.state = Mapping::State::Idle;
      m.boundAt = now;
    } else if (m.state == Mapping::State::Idle) {
      m.boundAt = now;  // a late answer to a resent binding: the idle time starts again
    } else if (m.state == Mapping::State::Testing) {
      Finish(m, true);
    }
  }
}

void CSearch::Run(const std::vector<PlannedMapping>& plan, std::uint64_t maxMs, std::vector<IdleTest>& tests,
                  std::string& note) {
  m_start = NowMs();
  m_mappings.resize(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) m_mappings[i].plan = plan[i];
  // Every event lies within this; the bound only guards against a clock that jumps.
  const std::uint64_t hardEnd = m_start + maxMs + 2u * m_bindWait + 2u * m_answerWait + 1000u;
  std::vector<Socket> fds;
  std::unique_ptr<bool[]> readable;
  std::vector<std::size_t> owner;
  std::vector<std::uint8_t> drain;
  while (true) {
    std::uint64_t now = NowMs();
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
    fds.clear();
    owner.clear();
    for (std::size_t i = 0; i < m_mappings.size(); ++i) {
      if (m_mappings[i].fd == kNoSocket) continue;
      fds.push_back(m_mappings[i].fd);
      owner.push_back(i);
    }
    fds.push_back(m_asker);
    readable.reset(new bool[fds.size()]);
    const std::uint64_t until = std::min(next, hardEnd);
    const int wait = until > now ? static_cast<int>(std::min<std::uint64_t>(until - now, 60000)) : 0;
    if (StunKit::WaitReadable(fds.data(), fds.size(), wait, readable.get()) <= 0) continue;
    now = NowMs();
    for (std::size_t i = 0; i + 1 < fds.size(); ++i)
      if (readable[i]) Receive(m_mappings[owner[i]], now);
    // The asker's own answers (a server that ignored the redirection after
    // all) are of no use.
    while (ReceiveDatagram(m_asker, drain)) {
    }
  }
  for (const auto& m : m_mappings)
    if (m.state == Mapping::State::Done) tests.push_back(m.test);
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
  r.hasHigh = false;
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
    } else if (!r.hasHigh || t.idleMs < r.highMs) {
      r.hasHigh = true;
      r.highMs = t.idleMs;
    }
  }
  r.measured = anyAlive || r.hasHigh;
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
        r.method = RedirectName(how);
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
  const unsigned answerWait = std::max(300u, std::min(2000u, (kTestSends - 1) * kTestResendMs + 4 * b.rttMs + 100));
  {
    CSearch search(localAddress, server, r.form, r.method == "RESPONSE-PORT" ? Redirect::ResponsePort
                                                                               : Redirect::ResponseAddress,
                   asker, waitMs, answerWait);
    search.Run(PlanLifetime(maxS, answerWait), std::uint64_t{maxS} * 1000u, r.tests, r.note);
  }
  CloseSocket(asker);
  ConcludeLifetime(r);
  return r;
}

}  // namespace Probe
