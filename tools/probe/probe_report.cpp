#include "tools/probe/probe_report.h"

#include <cstdio>
#include <set>

#include "tools/probe/probe_json.h"

namespace Probe {
namespace {

using StunKit::AddressText;
using StunKit::EndpointText;

ReportRow Row(const char* id, const char* level, const char* requirement) {
  return ReportRow{id, level, requirement, Grade::NotMeasured, std::string()};
}

ReportRow& Set(ReportRow& row, Grade grade, const std::string& measurement) {
  row.grade = grade;
  row.measurement = measurement;
  return row;
}

std::string Seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// Why the port test's rows have too few sockets.
std::string TooFew(const ReportObservations& seen, const char* what) {
  return seen.portsNote.empty() ? what : seen.portsNote;
}

std::vector<PortSample> Answered(const ReportObservations& seen) {
  std::vector<PortSample> out;
  for (const auto& p : seen.ports)
    if (p.answered) out.push_back(p);
  return out;
}

// Endpoint-independent mapping.
ReportRow Mapping(const ReportObservations& seen) {
  ReportRow row = Row("REQ-1", "MUST", "endpoint-independent mapping");
  const Behaviour b = seen.first.mapping;
  if (!seen.discovered || b == Behaviour::Unknown)
    return Set(row, Grade::NotMeasured,
               seen.first.note.empty() ? "the mapping tests gave no verdict" : seen.first.note);
  return Set(row, b == Behaviour::EndpointIndependent ? Grade::Meets : Grade::DoesNotMeet,
             std::string("mapping ") + Name(b) + " (the discovery: " + Name(seen.first.type) + ")");
}

// Every mapping of this host on one public address.
ReportRow Pooling(const ReportObservations& seen) {
  ReportRow row = Row("REQ-2", "RECOMMENDED", "IP address pooling paired (one public address per host)");
  const std::vector<PortSample> answered = Answered(seen);
  if (answered.size() < 2) return Set(row, Grade::NotMeasured, TooFew(seen, "fewer than two sockets were answered"));
  std::set<std::uint32_t> addresses;
  for (const auto& p : answered) addresses.insert(p.mapped.address);
  std::string list;
  for (const std::uint32_t a : addresses) list += (list.empty() ? "" : ", ") + AddressText(a);
  if (addresses.size() == 1)
    return Set(row, Grade::Meets, std::to_string(answered.size()) + " sockets all mapped to " + list);
  return Set(row, Grade::DoesNotMeet,
             std::to_string(answered.size()) + " sockets of this host mapped to " + std::to_string(addresses.size()) +
                 " public addresses: " + list);
}

bool SameRange(std::uint16_t local, std::uint16_t mapped) { return (local < 1024) == (mapped < 1024); }

// No port overloading; a well-known port stays well-known and others do not become one.
ReportRow Overloading(const ReportObservations& seen) {
  ReportRow row = Row("REQ-3", "MUST NOT", "no port overloading; each port kept in its range, 0-1023 or 1024-65535");
  const std::vector<PortSample> answered = Answered(seen);
  if (answered.size() < 2) return Set(row, Grade::NotMeasured, TooFew(seen, "fewer than two sockets were answered"));
  for (std::size_t i = 0; i < answered.size(); ++i)
    for (std::size_t j = i + 1; j < answered.size(); ++j)
      if (answered[i].mapped == answered[j].mapped && answered[i].local != answered[j].local)
        return Set(row, Grade::DoesNotMeet,
                   EndpointText(answered[i].local) + " and " + EndpointText(answered[j].local) +
                       " share the public endpoint " + EndpointText(answered[i].mapped));
  const PortSample& other = seen.otherHost;
  for (const auto& p : answered)
    if (other.answered && other.mapped == p.mapped)
      return Set(row, Grade::DoesNotMeet,
                 EndpointText(other.local) + " and " + EndpointText(p.local) + " share the public endpoint " +
                     EndpointText(p.mapped));
  for (const auto& p : answered)
    if (!SameRange(p.local.port, p.mapped.port))
      return Set(row, Grade::DoesNotMeet,
                 "local port " + std::to_string(p.local.port) + " mapped to port " + std::to_string(p.mapped.port) +
                     ", out of its range");
  const std::string sockets = std::to_string(answered.size()) + " sockets, " + std::to_string(answered.size()) +
                              " distinct public endpoints, each port in its range; ";
  if (other.answered)
    return Set(row, Grade::Meets,
               sockets + EndpointText(other.local) + ", on another local address and the same port, mapped to " +
                   EndpointText(other.mapped));
  return Set(row, Grade::Meets,
             sockets + (seen.otherHostTried ? "no socket on another local address was answered"
                                            : "no other local address to try the same port on"));
}

// Port preservation: described, never required.
ReportRow Preservation(const ReportObservations& seen) {
  ReportRow row = Row("4.2.1", "no requirement", "port preservation (the public port is the local one)");
  const std::vector<PortSample> answered = Answered(seen);
  if (answered.empty()) return Set(row, Grade::NotMeasured, TooFew(seen, "no socket was answered"));
  std::size_t kept = 0;
  for (const auto& p : answered) kept += p.mapped.port == p.local.port ? 1 : 0;
  const std::string figures = std::to_string(kept) + " of " + std::to_string(answered.size());
  if (kept == answered.size()) return Set(row, Grade::Observed, "preserved: " + figures + " sockets kept their port");
  if (kept == 0)
    return Set(row, Grade::Observed,
               "not preserved: none of " + std::to_string(answered.size()) + " sockets kept its port");
  return Set(row, Grade::Observed, "sometimes: " + figures + " sockets kept their port");
}

ReportRow Parity(const ReportObservations& seen) {
  ReportRow row = Row("REQ-4", "RECOMMENDED", "port parity preserved (even to even, odd to odd)");
  const std::vector<PortSample> answered = Answered(seen);
  bool even = false, odd = false;
  std::size_t kept = 0;
  for (const auto& p : answered) {
    (p.local.port % 2 == 0 ? even : odd) = true;
    kept += p.local.port % 2 == p.mapped.port % 2 ? 1 : 0;
  }
  if (!even || !odd)
    return Set(row, Grade::NotMeasured, TooFew(seen, "no answered sockets on both even and odd local ports"));
  const std::string figures =
      std::to_string(kept) + " of " + std::to_string(answered.size()) + " sockets kept their parity";
  return Set(row, kept == answered.size() ? Grade::Meets : Grade::DoesNotMeet, figures);
}

constexpr std::uint64_t kTwoMinutesMs = 120000;

ReportRow Timer(const ReportObservations& seen) {
  ReportRow row = Row("REQ-5", "MUST NOT", "no mapping timer under 2 min (5 min RECOMMENDED)");
  if (!seen.lifetimeRun) return Set(row, Grade::NotMeasured, "not in the quick form: --lifetime measures it");
  const LifetimeResult& l = seen.lifetime;
  if (!l.measured) return Set(row, Grade::NotMeasured, l.note.empty() ? "the lifetime search gave no figure" : l.note);
  const std::string survived = "a mapping idle " + Seconds(l.lowMs) + " s lived";
  if (!l.highMs) {
    if (l.lowMs >= kTwoMinutesMs) return Set(row, Grade::Meets, survived + ", none was gone");
    return Set(row, Grade::NotMeasured,
               survived + ", none was gone; the longest idle time tried is under 2 min (--lifetime-max)");
  }
  const std::string both = survived + ", one idle " + Seconds(*l.highMs) + " s was gone";
  // RFC 4787 lets a timer be shorter toward well-known ports.
  const bool wellKnown = seen.server.port < 1024;
  if (*l.highMs < kTwoMinutesMs)
    return wellKnown ? Set(row, Grade::NotMeasured,
                           both + "; the server's port is well-known, where a shorter timer is allowed")
                     : Set(row, Grade::DoesNotMeet, both);
  if (l.lowMs >= kTwoMinutesMs) return Set(row, Grade::Meets, both);
  return Set(row, Grade::NotMeasured, both + ": the lifetime lies on both sides of 2 min");
}

// Outbound refresh, required; inbound, allowed (6a).
std::string RefreshProblem(const ReportObservations& seen) {
  if (!seen.lifetimeRun) return "not in the quick form: --lifetime measures it";
  if (!seen.refreshNote.empty()) return seen.refreshNote;
  if (!seen.refreshRun) return "needs a lifetime the search found, below --lifetime-max";
  if (seen.idleSurvived) return "a mapping left idle as long also lived: the lifetime found does not hold";
  return "";
}

// What became of a mapping kept by some traffic, beside one left idle as long.
std::string Kept(const ReportObservations& seen, const char* by, bool lived) {
  return std::string("a mapping kept ") + Seconds(seen.refreshKeptMs) + " s by " + by + " every " +
         Seconds(seen.refreshIntervalMs) + " s " + (lived ? "lived" : "was gone") + "; one left idle as long was gone";
}

ReportRow OutboundRefresh(const ReportObservations& seen) {
  ReportRow row = Row("REQ-6", "MUST", "outbound traffic refreshes a mapping");
  const std::string problem = RefreshProblem(seen);
  if (!problem.empty()) return Set(row, Grade::NotMeasured, problem);
  return Set(row, seen.outboundRefresh ? Grade::Meets : Grade::DoesNotMeet,
             Kept(seen, "datagrams it sent", seen.outboundRefresh));
}

ReportRow InboundRefresh(const ReportObservations& seen) {
  ReportRow row = Row("REQ-6a", "MAY", "inbound traffic refreshes a mapping");
  const std::string problem = RefreshProblem(seen);
  if (!problem.empty()) return Set(row, Grade::NotMeasured, problem);
  return Set(row, Grade::Observed,
             std::string(seen.inboundRefresh ? "refreshes: " : "does not refresh: ") +
                 Kept(seen, "datagrams the server sent to it", seen.inboundRefresh));
}

ReportRow Filtering(const ReportObservations& seen) {
  ReportRow row =
      Row("REQ-8", "RECOMMENDED", "endpoint-independent filtering (transparency) or address-dependent (stringency)");
  const Behaviour b = seen.first.filtering;
  if (!seen.discovered || b == Behaviour::Unknown)
    return Set(row, Grade::NotMeasured,
               seen.first.note.empty() ? "the filtering tests gave no verdict" : seen.first.note);
  return Set(row, b == Behaviour::AddressAndPortDependent ? Grade::DoesNotMeet : Grade::Meets,
             std::string("filtering ") + Name(b) + " (the discovery: " + Name(seen.first.type) + ")");
}

ReportRow Hairpin(const ReportObservations& seen) {
  ReportRow row = Row("REQ-9", "MUST", "hairpinning, from the sender's public address and port");
  const HairpinResult& h = seen.hairpin;
  if (!seen.hairpinRun || !h.tested) return Set(row, Grade::NotMeasured, h.note.empty() ? "not tested" : h.note);
  if (!h.hairpins) return Set(row, Grade::DoesNotMeet, "no hairpinning: " + h.note);
  const std::string between = "between " + EndpointText(h.mappedA) + " and " + EndpointText(h.mappedB);
  if (h.from && *h.from != h.mappedA && *h.from != h.mappedB)
    return Set(row, Grade::DoesNotMeet,
               "hairpinned " + between + ", but from " + EndpointText(*h.from) + ", not the sender's public endpoint");
  return Set(row, Grade::Meets, "hairpinned " + between + ", from the sender's public endpoint");
}

ReportRow Alg(const ReportObservations& seen) {
  ReportRow row = Row("REQ-10", "SHOULD", "no ALG rewriting STUN's payload (ALGs for UDP off)");
  switch (seen.alg) {
    case AlgSeen::NotRun:
      return Set(row, Grade::NotMeasured, "not tested");
    case AlgSeen::NotBoth:
      return Set(row, Grade::NotMeasured,
                 "the server's answers do not carry both MAPPED-ADDRESS and XOR-MAPPED-ADDRESS");
    case AlgSeen::Same:
      return Set(row, Grade::Meets, "MAPPED-ADDRESS and XOR-MAPPED-ADDRESS both name " + EndpointText(seen.xored));
    case AlgSeen::Rewritten:
      break;
  }
  return Set(row, Grade::DoesNotMeet,
             "the plain MAPPED-ADDRESS names " + EndpointText(seen.plain) + ", XOR-MAPPED-ADDRESS " +
                 EndpointText(seen.xored) + ": something on the path rewrote the plain address");
}

ReportRow Deterministic(const ReportObservations& seen) {
  ReportRow row = Row("REQ-11", "MUST", "deterministic mapping and filtering");
  if (!seen.discovered || !seen.repeated) return Set(row, Grade::NotMeasured, "the discovery did not run twice");
  const NatVerdict& a = seen.first;
  const NatVerdict& b = seen.second;
  if (a.mapping == Behaviour::Unknown || a.filtering == Behaviour::Unknown || b.mapping == Behaviour::Unknown ||
      b.filtering == Behaviour::Unknown)
    return Set(row, Grade::NotMeasured, "a run of the discovery gave no verdict");
  const std::string first = std::string(Name(a.mapping)) + " mapping, " + Name(a.filtering) + " filtering";
  if (a.mapping == b.mapping && a.filtering == b.filtering)
    return Set(row, Grade::Meets, "two runs on new sockets: " + first + " both times");
  return Set(row, Grade::DoesNotMeet,
             "first run: " + first + "; second: " + Name(b.mapping) + " mapping, " + Name(b.filtering) + " filtering");
}

ReportRow IcmpKeepsMapping(const ReportObservations& seen) {
  ReportRow row = Row("REQ-12", "MUST", "no ICMP message ends a mapping");
  const std::string port = "port " + std::to_string(seen.closedPort);
  if (seen.icmp != IcmpSeen::Came)
    return Set(row, Grade::NotMeasured, "no ICMP error was seen to come back (REQ-12b) to test with");
  switch (seen.icmpSurvival) {
    case IcmpSurvival::NotRun:
      return Set(row, Grade::NotMeasured, "not tested");
    case IcmpSurvival::NoRedirect:
      return Set(row, Grade::NotMeasured,
                 "no other socket of this host could have the server answer to the mapping (RESPONSE-PORT, "
                 "RESPONSE-ADDRESS)");
    case IcmpSurvival::Gone:
      return Set(row, Grade::DoesNotMeet,
                 "after a port unreachable for a datagram to " + port +
                     ", the server's answers no longer reached the mapping");
    case IcmpSurvival::Lived:
      break;
  }
  return Set(row, Grade::Meets,
             "after a port unreachable for a datagram to " + port + ", the server's answers still reached the mapping");
}

ReportRow Icmp(const ReportObservations& seen) {
  ReportRow row = Row("REQ-12b", "RECOMMENDED", "ICMP destination unreachable passed back");
  const std::string port = "port " + std::to_string(seen.closedPort) + " of " + AddressText(seen.server.address);
  switch (seen.icmp) {
    case IcmpSeen::NotRun:
      return Set(row, Grade::NotMeasured, "not tested");
    case IcmpSeen::NotReported:
      return Set(row, Grade::NotMeasured, "this system does not report ICMP errors to the socket");
    case IcmpSeen::Answered:
      return Set(row, Grade::NotMeasured, port + " is open: it answered");
    case IcmpSeen::Nothing:
      return Set(row, Grade::NotMeasured,
                 "no ICMP error came back from " + port + ": the NAT drops it, or the server's host sends none");
    case IcmpSeen::Came:
      break;
  }
  return Set(row, Grade::Meets, "the ICMP error for " + port + " reached the socket");
}

// 20 bytes of IPv4 header and 8 of UDP: above 1472 a datagram is fragmented on Ethernet's MTU.
bool Fragmented(std::size_t udpPayload) { return udpPayload > 1472; }

ReportRow Fragments(const ReportObservations& seen) {
  ReportRow row = Row("REQ-14", "MUST", "fragments received (in order and out of order)");
  const std::string large = std::to_string(seen.largeSize) + "-byte";
  const std::string small = std::to_string(seen.smallSize) + "-byte";
  switch (seen.fragments) {
    case FragmentSeen::NotRun:
      return Set(row, Grade::NotMeasured, "not tested");
    case FragmentSeen::Unanswered:
      return Set(row, Grade::NotMeasured,
                 "no answer to requests with PADDING: the server does not support PADDING, or it pads every "
                 "answer past the MTU and the fragments were lost");
    case FragmentSeen::SmallRefused:
    case FragmentSeen::NoPadding:
      return Set(row, Grade::NotMeasured, "the server does not support PADDING: its answer carried none");
    case FragmentSeen::LargeUnpadded:
      return Set(row, Grade::NotMeasured, "the server did not pad its answer to the " + large + " request");
    case FragmentSeen::Lost:
      return Set(row, Grade::DoesNotMeet,
                 "a " + small + " request with PADDING was answered (" + std::to_string(seen.smallAnswer) + " bytes" +
                     (Fragmented(seen.smallAnswer) ? ", in fragments" : "") + "), a " + large +
                     " one (in fragments) was not, while a plain request beside it kept being answered");
    case FragmentSeen::Unproven:
      return Set(row, Grade::NotMeasured,
                 "a " + small + " request with PADDING was answered, a " + large +
                     " one (in fragments) was not, but a plain request beside it was answered too rarely to tell "
                     "lost fragments from lost datagrams (a longer --timeout helps)");
    case FragmentSeen::Arrived:
      break;
  }
  return Set(row, Grade::Meets,
             "a " + large + " request (fragmented on an Ethernet path) and its " + std::to_string(seen.largeAnswer) +
                 "-byte answer" + (Fragmented(seen.largeAnswer) ? " (fragmented too)" : " (whole)") +
                 " came through, in the order the two hosts sent the fragments");
}

}  // namespace

std::vector<ReportRow> GradeReport(const ReportObservations& seen) {
  std::vector<ReportRow> rows = {
      Mapping(seen), Pooling(seen),         Overloading(seen),      Preservation(seen), Parity(seen),
      Timer(seen),   OutboundRefresh(seen), InboundRefresh(seen),   Filtering(seen),    Hairpin(seen),
      Alg(seen),     Deterministic(seen),   IcmpKeepsMapping(seen), Icmp(seen),         Fragments(seen)};
  if (!seen.answered || seen.noNat) {
    const std::string why = !seen.answered
                                ? "no binding request was answered with a mapping"
                                : "no NAT between here and the server: the mappings are the sockets' own addresses";
    // What the tests saw still shows: it tells the server's side works.
    for (auto& row : rows)
      Set(row, Grade::NotMeasured, row.measurement == why ? why : why + " (seen: " + row.measurement + ")");
  }
  return rows;
}

ReportWaits WaitsOf(const Options& options) {
  ReportWaits waits;
  if (options.timeoutMs == 0) return waits;
  waits.discoveryMs = waits.testMs = options.timeoutMs;
  waits.fixed = true;
  return waits;
}

void PrintReport(bool json, const Target& target, const ReportObservations& seen, const std::vector<ReportRow>& rows,
                 const ReportWaits& waits) {
  const std::string form = seen.lifetimeRun ? "full" : "quick";
  if (json) {
    std::vector<std::string> items;
    for (const auto& r : rows) {
      CJsonObject o;
      o.Str("id", r.id).Str("level", r.level).Str("requirement", r.requirement).Str("verdict", Name(r.grade));
      o.Str("measurement", r.measurement);
      items.push_back(o.Text());
    }
    CJsonObject out;
    out.Str("server", target.host).Num("port", target.port).Str("form", form);
    out.Num("discovery_wait_ms", waits.discoveryMs).Num("wait_ms", waits.testMs);
    out.Bool("answered", seen.answered).Bool("nat", seen.answered && !seen.noNat);
    out.Raw("rfc4787", JsonArray(items));
    std::printf("%s\n", out.Text().c_str());
    return;
  }
  std::printf("RFC 4787 report for the NAT between here and %s:%u (%s form; the discovery's waits %u ms, the other "
              "tests' %u ms)\n",
              target.host.c_str(), target.port, form.c_str(), waits.discoveryMs, waits.testMs);
  for (const auto& r : rows) {
    std::printf("%-7s %-22s %s (%s)\n", r.id, Name(r.grade), r.requirement, r.level);
    std::printf("        %s\n", r.measurement.c_str());
  }
  std::fflush(stdout);
}

}  // namespace Probe
