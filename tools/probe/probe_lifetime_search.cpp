#include "tools/probe/probe_lifetime_search.h"

#include <algorithm>

#include "tools/probe/probe_redirect.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::NowMs;

constexpr std::uint64_t kNever = ~std::uint64_t{0};

// One socket of the search: opened when its plan says, bound, left idle and
// tested; or lost on the way, or retired with nothing left to tell.
class CMapping {
 public:
  // Lost: its socket could not be opened or its binding went unanswered.
  enum class State { Planned, Binding, Idle, Testing, Done, Lost, Retired };
  // What a step brought about that the search as a whole must hear of.
  enum class Outcome { None, NotOpened, Unbound, Alive, Gone };

  explicit CMapping(const PlannedMapping& plan) : m_plan(plan) {}

  const PlannedMapping& Plan() const { return m_plan; }
  State state() const { return m_state; }
  // Neither tested yet nor out of the search.
  bool Waiting() const { return m_state == State::Planned || m_state == State::Binding || m_state == State::Idle; }
  bool Over() const { return m_state == State::Done || m_state == State::Lost || m_state == State::Retired; }
  Socket Fd() const { return m_fd; }
  std::uint64_t IdleMs(std::uint64_t now) const { return now - m_boundAt; }
  const IdleTest& Result() const { return m_result; }

  // Its own step at now: the socket opened and its binding sent when its
  // time comes, the binding's answer read, a rung's test sent once its idle
  // time is up, the test's answer or its lack taken.
  Outcome Advance(const SearchSetup& s, CTransactions& x, std::uint64_t start, std::uint64_t now);
  // When Advance has something to do next (kNever: nothing).
  std::uint64_t NextEvent(const SearchSetup& s, std::uint64_t start) const;
  // The asker asks the server to answer to this socket's mapping.
  void StartTest(const SearchSetup& s, CTransactions& x, std::uint64_t now);
  void Retire(CTransactions& x) {
    m_state = State::Retired;
    Close(x);
  }

 private:
  void Close(CTransactions& x);

  PlannedMapping m_plan;
  State m_state = State::Planned;
  Socket m_fd = kNoSocket;
  std::size_t m_binding = 0, m_test = 0;  // their transactions
  std::uint64_t m_since = 0;              // when the binding or the test began
  std::uint64_t m_boundAt = 0;            // its idle time starts with the binding's last answer
  Endpoint m_mapped;
  IdleTest m_result;
};

void CMapping::Close(CTransactions& x) {
  if (m_fd == kNoSocket) return;
  x.Forget(m_fd);
  CloseSocket(m_fd);
  m_fd = kNoSocket;
}

void CMapping::StartTest(const SearchSetup& s, CTransactions& x, std::uint64_t now) {
  m_test = x.Add(s.asker, s.server, RedirectedRequest(s.form, s.how, m_mapped), m_fd, kTestSends);
  m_state = State::Testing;
  m_since = now;
  m_result.idleMs = now - m_boundAt;
}

CMapping::Outcome CMapping::Advance(const SearchSetup& s, CTransactions& x, std::uint64_t start, std::uint64_t now) {
  switch (m_state) {
    case State::Planned: {
      if (now < start + m_plan.bindAtMs) return Outcome::None;
      std::string error;
      m_fd = OpenSocket(s.local, 0, error);
      if (m_fd == kNoSocket) {
        m_state = State::Lost;
        return Outcome::NotOpened;
      }
      m_binding = x.Add(m_fd, s.server, FormRequest(s.form, 0));
      m_state = State::Binding;
      m_since = now;
      return Outcome::None;
    }
    case State::Binding: {
      const Transaction& t = x[m_binding];
      if (t.answered()) {
        const Reading reading = ReadAnswer(t.firstAnswer.data(), t.firstAnswer.size());
        if (reading.response) {
          m_mapped = reading.mapped;
          m_state = State::Idle;
          m_boundAt = t.answers.back().arrivedMs;
          return Outcome::None;
        }
      }
      if (!t.answered() && now < m_since + s.bindWaitMs) return Outcome::None;
      m_state = State::Lost;
      Close(x);
      return Outcome::Unbound;
    }
    case State::Idle:
      // A late answer to a resent binding: the idle time starts again.
      m_boundAt = x[m_binding].answers.back().arrivedMs;
      if (m_plan.rung && now >= m_boundAt + m_plan.idleMs) StartTest(s, x, now);
      return Outcome::None;
    case State::Testing: {
      const bool alive = x[m_test].AnsweredOn(m_fd);
      if (!alive && now < m_since + s.answerWaitMs) return Outcome::None;
      m_state = State::Done;
      m_result.alive = alive;
      x.Stop(m_test);
      Close(x);
      return alive ? Outcome::Alive : Outcome::Gone;
    }
    case State::Done:
    case State::Lost:
    case State::Retired:
      return Outcome::None;
  }
  return Outcome::None;
}

std::uint64_t CMapping::NextEvent(const SearchSetup& s, std::uint64_t start) const {
  switch (m_state) {
    case State::Planned: return start + m_plan.bindAtMs;
    case State::Binding: return m_since + s.bindWaitMs;
    case State::Idle: return m_plan.rung ? m_boundAt + m_plan.idleMs : kNever;
    case State::Testing: return m_since + s.answerWaitMs;
    default: return kNever;
  }
}

// The ladder over the sockets: each step's rung is tested after its idle
// time; the first step to fail has its interval divided by the sockets bound
// beside it, which a step that held needs no more.
class CSearch {
 public:
  CSearch(const SearchSetup& setup, const std::vector<PlannedMapping>& plan) : m_setup(setup) {
    m_mappings.reserve(plan.size());
    for (const auto& p : plan) m_mappings.emplace_back(p);
  }
  ~CSearch() {
    for (const auto& m : m_mappings) CloseSocket(m.Fd());
  }

  void Run(std::uint64_t maxMs, std::vector<IdleTest>& tests, std::string& note);

 private:
  void Heard(const CMapping& m, CMapping::Outcome outcome);
  void AfterRung(const CMapping& rung, bool alive);
  void Stray(Socket fd);

  const SearchSetup& m_setup;
  std::uint64_t m_start = 0;
  CTransactions m_x;
  std::vector<CMapping> m_mappings;
  bool m_failed = false;  // a step failed: the sockets still idle divide its interval
  int m_notOpened = 0;
  int m_unbound = 0;
  std::uint64_t m_passedMs = 0;  // the longest idle time a step survived
};

void CSearch::Heard(const CMapping& m, CMapping::Outcome outcome) {
  switch (outcome) {
    case CMapping::Outcome::NotOpened: ++m_notOpened; return;
    case CMapping::Outcome::Unbound: ++m_unbound; return;
    case CMapping::Outcome::Alive:
    case CMapping::Outcome::Gone:
      if (m.Plan().rung && !m_failed) AfterRung(m, outcome == CMapping::Outcome::Alive);
      return;
    case CMapping::Outcome::None: return;
  }
}

void CSearch::AfterRung(const CMapping& rung, bool alive) {
  const std::uint64_t now = NowMs();
  for (auto& other : m_mappings) {
    if (!other.Waiting() || other.Plan().rung) continue;
    if (alive) {
      // The step held: the sockets that would have divided it are done.
      if (other.Plan().step == rung.Plan().step) other.Retire(m_x);
    } else if (other.state() == CMapping::State::Idle && other.IdleMs(now) > m_passedMs &&
               other.IdleMs(now) < rung.Result().idleMs) {
      // The first step to fail: the sockets idle for less than it, and longer
      // than the last step that held, are tested now.
      other.StartTest(m_setup, m_x, now);
    } else {
      other.Retire(m_x);
    }
  }
  if (alive) m_passedMs = std::max(m_passedMs, rung.Result().idleMs);
  if (!alive) {
    m_failed = true;
    for (auto& other : m_mappings)
      if (other.Plan().rung && other.state() != CMapping::State::Done && other.state() != CMapping::State::Lost)
        other.Retire(m_x);
  }
}

// A datagram that answers nothing of this socket's: another test's answer
// reached it (its mapping took over a port that expired), which refreshed
// the mapping, so its idle time means nothing any more.
void CSearch::Stray(Socket fd) {
  for (auto& m : m_mappings)
    if (m.Fd() == fd && m.state() == CMapping::State::Idle) m.Retire(m_x);
}

void CSearch::Run(std::uint64_t maxMs, std::vector<IdleTest>& tests, std::string& note) {
  m_start = NowMs();
  // The asker's own answers (a server that ignored the redirection after
  // all) are of no use; strays elsewhere retire their socket.
  m_x.onStray = [this](Socket fd, const std::uint8_t*, std::size_t, const Endpoint&) { Stray(fd); };
  // Every event lies within this; the bound only guards against a clock that jumps.
  const std::uint64_t hardEnd = m_start + maxMs + 2u * m_setup.bindWaitMs + 2u * m_setup.answerWaitMs + 1000u;
  while (true) {
    const std::uint64_t now = NowMs();
    std::uint64_t next = kNever;
    bool running = false;  // a step still to be tested, or a test waiting for its answer
    for (auto& m : m_mappings) {
      Heard(m, m.Advance(m_setup, m_x, m_start, now));
      if (m.Over()) continue;
      running = running || m.Plan().rung || m.state() == CMapping::State::Testing;
      next = std::min(next, m.NextEvent(m_setup, m_start));
    }
    if (!running || now >= hardEnd) break;
    m_x.Poll(std::min(next, hardEnd));
  }
  for (const auto& m : m_mappings)
    if (m.state() == CMapping::State::Done) tests.push_back(m.Result());
  std::sort(tests.begin(), tests.end(), [](const IdleTest& a, const IdleTest& b) { return a.idleMs < b.idleMs; });
  if (m_notOpened > 0) note = std::to_string(m_notOpened) + " of the search's sockets could not be opened";
  else if (m_unbound > 0) note = std::to_string(m_unbound) + " of the search's bindings went unanswered";
}

}  // namespace

void RunLifetimeSearch(const SearchSetup& setup, const std::vector<PlannedMapping>& plan, std::uint64_t maxMs,
                       std::vector<IdleTest>& tests, std::string& note) {
  CSearch search(setup, plan);
  search.Run(maxMs, tests, note);
}

}  // namespace Probe
