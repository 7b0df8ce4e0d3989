#include "tools/probe/probe_nat.h"

#include "qelclient.h"

#include "tools/probe/probe_net.h"
#include "tools/probe/probe_transact.h"
#include "tools/stun-codec/classic_codec.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::EndpointText;

// A plain binding that still carries CHANGE-REQUEST: answered from where it
// went, it shows the server answers the attribute and the path is alive.
std::vector<std::uint8_t> ControlRequest(Form form) {
  if (form != Form::Newer) return FormRequest(Form::ClassicChangeRequest, 0);
  StunKit::CMessageWriter writer(FormRequest(Form::Newer, 0));
  writer.AddChangeRequest(0);
  return writer.Bytes();
}

// What one of the probe's tests shows, as the output lists it.
NatTest Row(const CTransactions& x, std::size_t i, const char* name, Form form, std::uint32_t change) {
  const Transaction& t = x[i];
  NatTest row;
  row.name = name;
  row.form = form;
  row.to = t.to;
  row.change = change;
  row.local = LocalEndpoint(t.from, t.to);
  row.sends = t.sends;
  if (!t.answered()) return row;
  const Reading r = ReadAnswer(t.firstAnswer.data(), t.firstAnswer.size());
  row.from = t.answers.front().from;
  row.answered = r.response;
  if (r.hasMapped) row.mapped = r.mapped;
  if (r.hasOther) row.other = r.other;
  if (r.hasOrigin) row.origin = r.origin;
  if (!row.answered)
    row.note = r.errorCode != 0 ? "error " + std::to_string(r.errorCode) + " from " + EndpointText(row.from)
                                : "an unreadable answer from " + EndpointText(row.from);
  return row;
}

TestOutcome Outcome(const NatTest& row) {
  TestOutcome o;
  o.answered = row.answered && row.mapped.has_value();
  o.from = row.from;
  if (row.mapped) o.mapped = *row.mapped;
  return o;
}

bool Controlled(const CTransactions& x, std::size_t test, std::size_t control) {
  return SilenceBelieved(x[test], x[control]);
}

// Sockets opened for one group of tests, closed (and no longer read) at the end.
class CSockets {
 public:
  explicit CSockets(CTransactions& x) : m_x(x) {}
  ~CSockets() {
    for (const Socket s : m_open) {
      m_x.Forget(s);
      CloseSocket(s);
    }
  }
  Socket Open(const Endpoint& local, std::string& error) {
    const Socket s = OpenSocket(StunKit::AddressText(local.address), 0, error);
    if (s != kNoSocket) m_open.push_back(s);
    return s;
  }

 private:
  CTransactions& m_x;
  std::vector<Socket> m_open;
};

// The filtering tests from a second socket, then the mapping tests from the
// examined one. On one socket the two kinds disturb each other: a binding
// opens the NAT to the endpoint it went to, so a later filtering answer from
// there passes; and a dropped answer can leave state behind (a Linux router
// without an input filter keeps an entry for it) that moves a later binding
// to that endpoint onto a new port. Filtering goes first because a router
// that admits peers by address alone would count the mapping tests' peers as
// admitted.
void RunBehaviourTests(CTransactions& x, Socket fd, const Endpoint& server, Form form, unsigned waitMs,
                       NatObservations& seen, NatResult& result) {
  CSockets sockets(x);
  std::string error;
  const Socket second = sockets.Open(result.local, error);
  if (second == kNoSocket) {
    result.verdict.note = "the filtering tests could not run: " + error;
    return;
  }
  const Endpoint other = *seen.other;
  const std::size_t control = x.Add(second, server, ControlRequest(form));
  x.KeepSending(control);
  const std::size_t both = x.Add(second, server, FormRequest(form, StunKit::kChangeIp | StunKit::kChangePort));
  const std::size_t port = x.Add(second, server, FormRequest(form, StunKit::kChangePort));
  const auto decided = [&](std::size_t t) { return x[t].answered() || Controlled(x, t, control); };
  x.Run(waitMs, [&] { return decided(both) && decided(port); });
  x.StopAll();

  // Two more sockets, each toward the server and the alternate: a NAT whose
  // mappings only looked alike by chance (a tiny pool of ports) shows here.
  const Endpoint otherAddress{other.address, server.port}, otherPort{server.address, other.port};
  const std::size_t repeat = x.Add(fd, server, FormRequest(form, 0));
  const std::size_t toOtherAddress = x.Add(fd, otherAddress, FormRequest(form, 0));
  const std::size_t toOtherBoth = x.Add(fd, other, FormRequest(form, 0));
  const std::size_t toOtherPort = x.Add(fd, otherPort, FormRequest(form, 0));
  std::vector<std::pair<std::size_t, std::size_t>> extra;
  for (int i = 0; i < 2; ++i) {
    const Socket s = sockets.Open(result.local, error);
    if (s != kNoSocket) extra.emplace_back(x.Add(s, server, FormRequest(form, 0)), x.Add(s, other, FormRequest(form, 0)));
  }
  x.Run(waitMs);
  x.StopAll();

  const std::vector<NatTest> rows = {
      Row(x, control, "filtering: control (no change)", form, 0),
      Row(x, both, "filtering: change address and port", form, StunKit::kChangeIp | StunKit::kChangePort),
      Row(x, port, "filtering: change port", form, StunKit::kChangePort),
      Row(x, repeat, "mapping: the server again", form, 0),
      Row(x, toOtherAddress, "mapping: other address, same port", form, 0),
      Row(x, toOtherBoth, "mapping: other address and port", form, 0),
      Row(x, toOtherPort, "mapping: same address, other port", form, 0),
  };
  seen.controlAnswered = rows[0].answered;
  seen.changeBoth = Outcome(rows[1]);
  seen.changeBoth.controlled = Controlled(x, both, control);
  seen.changePort = Outcome(rows[2]);
  seen.changePort.controlled = Controlled(x, port, control);
  seen.repeat = Outcome(rows[3]);
  seen.toOtherAddress = Outcome(rows[4]);
  seen.toOtherBoth = Outcome(rows[5]);
  seen.toOtherPort = Outcome(rows[6]);
  seen.others.clear();
  if (rows[0].answered) seen.others.push_back(OtherSocket{rows[0].mapped, std::nullopt});
  for (const auto& t : rows) result.tests.push_back(t);
  for (const auto& [toServer, toOther] : extra) {
    const NatTest a = Row(x, toServer, "mapping: another socket, the server", form, 0);
    const NatTest b = Row(x, toOther, "mapping: another socket, other address and port", form, 0);
    seen.others.push_back(OtherSocket{a.answered ? a.mapped : std::nullopt, b.answered ? b.mapped : std::nullopt});
    result.tests.push_back(a);
    result.tests.push_back(b);
  }
}

std::string LibraryNote(const NatResult& r, const std::vector<Reply>& forms) {
  if (r.first.ok) return "";
  if (r.first.code >= QELC_ERROR_SERVER_FIRST && r.first.code <= QELC_ERROR_SERVER_LAST)
    return "the server answered the library's request with error " +
           std::to_string(r.first.code - QELC_ERROR_SERVER_BASE);
  switch (r.form) {
    case Form::Classic: {
      const Judgement j = JudgeClassic(forms[0].bytes.data(), forms[0].bytes.size());
      if (j.usable) return "the library's own request got no answer in time; the probe's did";
      return "the library refuses this server's answers: " + j.detail;
    }
    case Form::ClassicChangeRequest:
      return "the library's bare requests go unanswered: this server answers only classic requests that carry "
             "CHANGE-REQUEST";
    case Form::Newer:
      return "the server answers only newer-format requests (RFC 5389), and the library sends classic ones only";
    case Form::None:
      break;
  }
  return "";
}

// Test I through the shipped library, as a host's request goes.
NatTest LibraryBinding(Socket fd, const std::string& serverName, const Endpoint& server, unsigned waitMs,
                       NatResult& result) {
  NatTest first;
  first.name = "binding (through the library)";
  first.via = Via::Library;
  first.to = server;
  result.first = LibraryRequest(fd, serverName, server.port, waitMs);
  result.local = LocalEndpoint(fd, server);
  first.local = result.local;
  first.answered = result.first.ok;
  if (result.first.ok) first.mapped = Endpoint{result.first.address, result.first.port};
  result.tests.push_back(first);
  return first;
}

constexpr Form kForms[] = {Form::Classic, Form::ClassicChangeRequest, Form::Newer};
constexpr const char* kFormTests[] = {"binding (classic)", "binding (classic, CHANGE-REQUEST 0)",
                                      "binding (newer format)"};

// The three forms at once from the examined socket; a usable bare classic
// answer ends the wait, since the others would only be a fallback. Returns
// the index of the form the tests go on with, -1 when none gave a mapping.
int BindingForms(CTransactions& x, Socket fd, const Endpoint& server, unsigned waitMs, const NatTest& first,
                 std::size_t (&ids)[3], std::vector<NatTest>& forms, bool& early, NatResult& result) {
  // Each form is the others' control: a form still silent after another was
  // answered often enough is not answered by this server.
  for (int i = 0; i < 3; ++i) {
    ids[i] = x.Add(fd, server, FormRequest(kForms[i], 0));
    x.KeepSending(ids[i]);
  }
  const auto told = [&](std::size_t i) {
    for (const std::size_t other : ids)
      if (x[i].answered() || (other != i && Controlled(x, i, other))) return true;
    return false;
  };
  x.Run(waitMs, [&] {
    const Transaction& bare = x[ids[0]];
    return (bare.answered() && ReadAnswer(bare.firstAnswer.data(), bare.firstAnswer.size()).response) ||
           (told(ids[0]) && told(ids[1]) && told(ids[2]));
  });
  x.StopAll();
  std::vector<Reply> raw;
  forms.clear();
  for (int i = 0; i < 3; ++i) {
    forms.push_back(Row(x, ids[i], kFormTests[i], kForms[i], 0));
    raw.push_back(ReplyOf(x[ids[i]]));
  }
  early = forms[0].answered && !(raw[1].answered && raw[2].answered);
  int chosen = -1;
  for (int i = 0; i < 3 && chosen < 0; ++i)
    if (forms[i].answered) chosen = i;
  for (int i = 0; i < (early ? 1 : 3); ++i) {
    result.tests.push_back(forms[i]);
    if (i == chosen && first.mapped && forms[i].mapped != first.mapped)
      result.tests.back().note = "the mapping differs from the library's";
  }
  result.form = chosen < 0 ? Form::None : forms[chosen].form;
  result.libraryNote = LibraryNote(result, raw);
  return chosen;
}

// No form gave a mapping: what came back, if anything, says why.
void NoMapping(const CTransactions& x, const std::size_t (&ids)[3], const NatObservations& seen, NatResult& result) {
  if (result.first.ok) {
    // The library's answer came, the probe's did not: a lossy path.
    result.verdict.note = "no answer to the probe's own bindings, so only the mapping " +
                          EndpointText(*result.tests.front().mapped) +
                          " is known; try again, or with a longer --timeout";
    return;
  }
  result.diagnosed = true;
  result.diagnosis.classic = JudgeReply(ReplyOf(x[ids[0]]), false);
  result.diagnosis.changeRequest = JudgeReply(ReplyOf(x[ids[1]]), false);
  result.diagnosis.newer = JudgeReply(ReplyOf(x[ids[2]]), true);
  Conclude(result.diagnosis);
  result.verdict = Decide(seen);
  if (x[ids[0]].answered() || x[ids[1]].answered() || x[ids[2]].answered()) {
    result.verdict.type = NatType::Unknown;
    result.verdict.note = "the server answers, but no answer names a mapping: " + result.diagnosis.summary;
  }
}

// The classic tests could not tell (no alternate, CHANGE-REQUEST ignored or
// unanswered): the server may still offer RFC 5780's.
void TryRfc5780(CTransactions& x, Socket fd, const Endpoint& server, unsigned waitMs, const NatObservations& seen,
                std::size_t newerId, bool awaited, NatResult& result) {
  NatTest newer = Row(x, newerId, kFormTests[2], Form::Newer, 0);
  if (!awaited || !newer.answered) {
    const std::size_t id = x.Add(fd, server, FormRequest(Form::Newer, 0));
    x.Run(waitMs);
    x.StopAll();
    newer = Row(x, id, kFormTests[2], Form::Newer, 0);
    result.tests.push_back(newer);
  }
  NatObservations again;
  again.method = Method::Rfc5780;
  again.test1 = true;
  again.local = seen.local;
  again.server = seen.server;
  again.mapped1 = seen.mapped1;
  again.libraryMapped = seen.libraryMapped;
  again.other = newer.other;
  if (!newer.answered || !HasAlternate(again)) return;
  const std::string classicNote = result.verdict.note;
  RunBehaviourTests(x, fd, server, Form::Newer, waitMs, again, result);
  result.method = Method::Rfc5780;
  result.form = Form::Newer;
  result.verdict = Decide(again);
  const std::string tell = "the classic tests could not tell (" + classicNote + "); RFC 5780's tests ran";
  result.verdict.note = result.verdict.note.empty() ? tell : tell + "; " + result.verdict.note;
}

}  // namespace

bool SilenceBelieved(const Transaction& test, const Transaction& control) {
  return !test.answered() && test.sends >= kNegativeSends && control.AnsweredSince(test.firstSendMs) >= kControlAnswers;
}

NatResult DiscoverNat(Socket fd, const std::string& serverName, const Endpoint& server, unsigned waitMs,
                      bool fixedWait) {
  NatResult result;
  const NatTest first = LibraryBinding(fd, serverName, server, waitMs, result);
  NatObservations seen;
  seen.server = server;

  // One engine for the whole run: an answer that comes late still counts.
  CTransactions x;
  std::size_t ids[3] = {};
  std::vector<NatTest> forms;
  bool early = false;
  const int chosen = BindingForms(x, fd, server, waitMs, first, ids, forms, early, result);
  seen.local = result.local;
  result.rttMs = x.RttMs();
  if (chosen < 0) {
    NoMapping(x, ids, seen, result);
    return result;
  }
  // A slow path gets the same number of chances in the later windows.
  const unsigned later = fixedWait ? waitMs : waitMs + result.rttMs.value_or(0);
  const NatTest& binding = forms[chosen];
  seen.test1 = true;
  seen.mapped1 = *binding.mapped;
  if (first.mapped) seen.libraryMapped = first.mapped;
  seen.other = binding.other;
  seen.method = result.form == Form::Newer ? Method::Rfc5780 : Method::Classic;
  if (HasAlternate(seen)) RunBehaviourTests(x, fd, server, result.form, later, seen, result);
  result.method = seen.method;
  const std::string failed = result.verdict.note;  // the tests could not run
  result.verdict = Decide(seen);
  if (!failed.empty()) result.verdict.note = failed;
  if (seen.method == Method::Classic && (!HasAlternate(seen) || result.verdict.changeRequestIgnored))
    TryRfc5780(x, fd, server, later, seen, ids[2], !early, result);
  result.rttMs = x.RttMs();
  return result;
}

}  // namespace Probe
