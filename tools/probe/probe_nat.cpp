#include "tools/probe/probe_nat.h"

#include <unistd.h>

#include "qelclient.h"

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/classic_codec.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::EndpointText;

struct Planned {
  const char* name;
  int fd;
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
void RunBehaviourTests(int fd, const Endpoint& server, Form form, unsigned waitMs, NatObservations& seen,
                       NatResult& result) {
  std::string error;
  const int second = OpenSocket(StunKit::AddressText(result.local.address), 0, error);
  if (second < 0) {
    result.verdict.note = "the filtering tests could not run: " + error;
    return;
  }
  const std::vector<NatTest> filtering =
      RunAll({{"filtering: change address and port", second, server, StunKit::kChangeIp | StunKit::kChangePort},
              {"filtering: change port", second, server, StunKit::kChangePort}},
             form, waitMs);
  close(second);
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

}  // namespace

NatResult DiscoverNat(int fd, const std::string& serverName, const Endpoint& server, unsigned waitMs) {
  NatResult result;
  NatObservations seen;
  seen.server = server;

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
  seen.local = result.local;

  // The three forms at once from the examined socket; a usable bare classic
  // answer ends the wait, since the others would only be a fallback.
  std::vector<Reply> raw;
  const std::vector<NatTest> forms =
      RunAll({{"binding (classic)", fd, server, 0},
              {"binding (classic, CHANGE-REQUEST 0)", fd, server, 0},
              {"binding (newer format)", fd, server, 0}},
             Form::Classic, waitMs, &raw,
             [](const std::vector<Reply>& r) {
               return r[0].answered && ReadAnswer(r[0].bytes.data(), r[0].bytes.size()).response;
             },
             {Form::Classic, Form::ClassicChangeRequest, Form::Newer});
  const bool early = forms[0].answered && !(raw[1].answered && raw[2].answered);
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

  if (chosen < 0 && result.first.ok) {
    // The library's answer came, the probe's did not: a lossy path.
    seen.test1 = true;
    seen.mapped1 = first.mapped;
    result.verdict.note = "no answer to the probe's own bindings, so only the mapping " +
                          EndpointText(first.mapped) + " is known; try again, or with a longer --timeout";
    return result;
  }
  if (chosen < 0) {
    // What came back, if anything, says why no form gave a mapping.
    result.diagnosed = true;
    result.diagnosis.classic = JudgeReply(raw[0], false);
    result.diagnosis.changeRequest = JudgeReply(raw[1], false);
    result.diagnosis.newer = JudgeReply(raw[2], true);
    Conclude(result.diagnosis);
    const bool anything = raw[0].answered || raw[1].answered || raw[2].answered;
    result.verdict = Decide(seen);
    if (anything) {
      result.verdict.type = NatType::Unknown;
      result.verdict.note = "the server answers, but no answer names a mapping: " + result.diagnosis.summary;
    }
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
  if (seen.method == Method::Rfc5780 || !NoAlternateOrIgnored(seen)) return result;

  // The classic tests cannot tell: a server may still offer RFC 5780's.
  NatTest newer = forms[2];
  if (early) {
    newer = RunAll({{"binding (newer format)", fd, server, 0}}, Form::Newer, waitMs)[0];
    result.tests.push_back(newer);
  }
  NatObservations again = seen;
  again.method = Method::Rfc5780;
  again.hasOther = newer.hasOther;
  again.other = newer.other;
  if (!newer.answered || !HasAlternate(again)) return result;
  const std::string classicNote = result.verdict.note;
  again.changeBoth = again.changePort = again.changeBothMisrouted = again.changePortMisrouted = false;
  again.toOtherBoth = again.toOtherAddress = false;
  RunBehaviourTests(fd, server, Form::Newer, waitMs, again, result);
  const NatVerdict rfc5780 = Decide(again);
  result.method = Method::Rfc5780;
  result.verdict = rfc5780;
  const std::string tell = "the classic tests could not tell (" + classicNote + "); RFC 5780's tests gave the verdict";
  result.verdict.note = rfc5780.note.empty() ? tell : tell + "; " + rfc5780.note;
  return result;
}

}  // namespace Probe
