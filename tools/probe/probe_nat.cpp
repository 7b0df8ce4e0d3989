#include "tools/probe/probe_nat.h"

#include "qelclient.h"

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/classic_codec.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::EndpointText;

struct Planned {
  const char* name;
  Socket fd;
  Endpoint to;
  std::uint32_t change;
};

// Runs the planned tests at once, in one wait, and reads each answer.
std::vector<NatTest> RunAll(const std::vector<Planned>& plan, Form form, unsigned waitMs,
                            std::vector<Reply>* raw = nullptr,
                            const std::function<bool(const std::vector<Reply>&)>& done = {},
                            const std::vector<Form>& forms = {}) {
  std::vector<Outgoing> requests;
  for (std::size_t i = 0; i < plan.size(); ++i)
    requests.push_back(Outgoing{plan[i].fd, plan[i].to, FormRequest(forms.empty() ? form : forms[i], plan[i].change)});
  const std::vector<Reply> replies = TransactAll(requests, waitMs, done);
  std::vector<NatTest> tests;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    NatTest t;
    t.name = plan[i].name;
    t.via = "codec";
    t.form = forms.empty() ? form : forms[i];
    t.to = plan[i].to;
    t.change = plan[i].change;
    t.local = EndpointText(LocalEndpoint(plan[i].fd, plan[i].to));
    const Reply& reply = replies[i];
    if (reply.answered) {
      const Reading r = ReadAnswer(reply.bytes.data(), reply.bytes.size());
      t.from = reply.from;
      t.answered = r.response;
      t.hasMapped = r.hasMapped;
      t.mapped = r.mapped;
      t.hasOther = r.hasOther;
      t.other = r.other;
      t.hasOrigin = r.hasOrigin;
      t.origin = r.origin;
      if (!t.answered)
        t.note = r.errorCode != 0 ? "error " + std::to_string(r.errorCode) + " from " + EndpointText(reply.from)
                                  : "an unreadable answer from " + EndpointText(reply.from);
    }
    tests.push_back(t);
  }
  if (raw != nullptr) *raw = replies;
  return tests;
}

// The filtering tests from a second socket, then the mapping tests from
// the examined one. On one socket the two kinds disturb each other: a
// binding opens the NAT to the endpoint it went to, so a later filtering
// answer from there passes; and a dropped answer can leave state behind (a
// Linux router without an input filter keeps an entry for it) that moves a
// later binding to that endpoint onto a new port. Filtering goes first
// because a router that admits peers by address alone would count the
// mapping tests' peers as admitted.
void RunBehaviourTests(Socket fd, const Endpoint& server, Form form, unsigned waitMs, NatObservations& seen,
                       NatResult& result) {
  std::string error;
  const Socket second = OpenSocket(StunKit::AddressText(result.local.address), 0, error);
  if (second == kNoSocket) {
    result.verdict.note = "the filtering tests could not run: " + error;
    return;
  }
  const std::vector<NatTest> filtering =
      RunAll({{"filtering: change address and port", second, server, StunKit::kChangeIp | StunKit::kChangePort},
              {"filtering: change port", second, server, StunKit::kChangePort}},
             form, waitMs);
  CloseSocket(second);
  const NatTest& both = filtering[0];
  const NatTest& port = filtering[1];
  seen.changeBoth = both.answered;
  seen.changeBothMisrouted = both.answered && (both.from.address == server.address || both.from.port == server.port);
  seen.changePort = port.answered;
  seen.changePortMisrouted = port.answered && (port.from.address != server.address || port.from.port == server.port);

  const Endpoint otherAddress{seen.other.address, server.port};
  const std::vector<NatTest> mapping = RunAll(
      {{"mapping: other address and port", fd, seen.other, 0}, {"mapping: other address, same port", fd, otherAddress, 0}},
      form, waitMs);
  seen.toOtherBoth = mapping[0].answered;
  seen.mappedOtherBoth = mapping[0].mapped;
  seen.toOtherAddress = mapping[1].answered;
  seen.mappedOtherAddress = mapping[1].mapped;
  for (const auto& t : filtering) result.tests.push_back(t);
  for (const auto& t : mapping) result.tests.push_back(t);
}

bool NoAlternateOrIgnored(const NatObservations& seen) {
  return !HasAlternate(seen) || seen.changeBothMisrouted || seen.changePortMisrouted;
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
  first.via = "library";
  first.to = server;
  result.first = LibraryRequest(fd, serverName, server.port, waitMs);
  result.local = LocalEndpoint(fd, server);
  first.local = EndpointText(result.local);
  first.answered = result.first.ok;
  first.hasMapped = result.first.ok;
  first.mapped = Endpoint{result.first.address, result.first.port};
  result.tests.push_back(first);
  return first;
}

// The three forms at once from the examined socket; a usable bare classic
// answer ends the wait, since the others would only be a fallback. Returns
// the index of the form the tests go on with, -1 when none gave a mapping.
int BindingForms(Socket fd, const Endpoint& server, unsigned waitMs, const NatTest& first, std::vector<Reply>& raw,
                 std::vector<NatTest>& forms, bool& early, NatResult& result) {
  forms = RunAll({{"binding (classic)", fd, server, 0},
                  {"binding (classic, CHANGE-REQUEST 0)", fd, server, 0},
                  {"binding (newer format)", fd, server, 0}},
                 Form::Classic, waitMs, &raw,
                 [](const std::vector<Reply>& r) {
                   return r[0].answered && ReadAnswer(r[0].bytes.data(), r[0].bytes.size()).response;
                 },
                 {Form::Classic, Form::ClassicChangeRequest, Form::Newer});
  early = forms[0].answered && !(raw[1].answered && raw[2].answered);
  int chosen = -1;
  for (int i = 0; i < 3 && chosen < 0; ++i)
    if (forms[i].answered) chosen = i;
  for (int i = 0; i < (early ? 1 : 3); ++i) {
    result.tests.push_back(forms[i]);
    if (i == chosen && result.first.ok && forms[i].mapped != first.mapped)
      result.tests.back().note = "the mapping differs from the library's";
  }
  result.form = chosen < 0 ? Form::None : forms[chosen].form;
  result.libraryNote = LibraryNote(result, raw);
  return chosen;
}

// No form gave a mapping: what came back, if anything, says why.
void NoMapping(const std::vector<Reply>& raw, const NatObservations& seen, NatResult& result) {
  if (result.first.ok) {
    // The library's answer came, the probe's did not: a lossy path.
    result.verdict.note = "no answer to the probe's own bindings, so only the mapping " +
                          EndpointText(result.tests.front().mapped) +
                          " is known; try again, or with a longer --timeout";
    return;
  }
  result.diagnosed = true;
  result.diagnosis.classic = JudgeReply(raw[0], false);
  result.diagnosis.changeRequest = JudgeReply(raw[1], false);
  result.diagnosis.newer = JudgeReply(raw[2], true);
  Conclude(result.diagnosis);
  result.verdict = Decide(seen);
  if (raw[0].answered || raw[1].answered || raw[2].answered) {
    result.verdict.type = NatType::Unknown;
    result.verdict.note = "the server answers, but no answer names a mapping: " + result.diagnosis.summary;
  }
}

// The classic tests could not tell (no alternate, CHANGE-REQUEST ignored):
// the server may still offer RFC 5780's.
void TryRfc5780(Socket fd, const Endpoint& server, unsigned waitMs, const NatObservations& seen, NatTest newer,
                bool awaited, NatResult& result) {
  if (!awaited) {
    newer = RunAll({{"binding (newer format)", fd, server, 0}}, Form::Newer, waitMs)[0];
    result.tests.push_back(newer);
  }
  NatObservations again;
  again.method = Method::Rfc5780;
  again.test1 = true;
  again.local = seen.local;
  again.server = seen.server;
  again.mapped1 = seen.mapped1;
  again.hasOther = newer.hasOther;
  again.other = newer.other;
  if (!newer.answered || !HasAlternate(again)) return;
  const std::string classicNote = result.verdict.note;
  RunBehaviourTests(fd, server, Form::Newer, waitMs, again, result);
  result.method = Method::Rfc5780;
  result.form = Form::Newer;
  result.verdict = Decide(again);
  const std::string tell = "the classic tests could not tell (" + classicNote + "); RFC 5780's tests gave the verdict";
  result.verdict.note = result.verdict.note.empty() ? tell : tell + "; " + result.verdict.note;
}

}  // namespace

NatResult DiscoverNat(Socket fd, const std::string& serverName, const Endpoint& server, unsigned waitMs) {
  NatResult result;
  const NatTest first = LibraryBinding(fd, serverName, server, waitMs, result);
  NatObservations seen;
  seen.server = server;
  seen.local = result.local;

  std::vector<Reply> raw;
  std::vector<NatTest> forms;
  bool early = false;
  const int chosen = BindingForms(fd, server, waitMs, first, raw, forms, early, result);
  if (chosen < 0) {
    NoMapping(raw, seen, result);
    return result;
  }
  const NatTest& binding = forms[chosen];
  seen.test1 = true;
  seen.mapped1 = result.first.ok ? first.mapped : binding.mapped;
  seen.hasOther = binding.hasOther;
  seen.other = binding.other;
  seen.method = result.form == Form::Newer ? Method::Rfc5780 : Method::Classic;
  if (HasAlternate(seen)) RunBehaviourTests(fd, server, result.form, waitMs, seen, result);
  result.method = seen.method;
  result.verdict = Decide(seen);
  if (seen.method == Method::Classic && NoAlternateOrIgnored(seen))
    TryRfc5780(fd, server, waitMs, seen, forms[2], !early, result);
  return result;
}

}  // namespace Probe
