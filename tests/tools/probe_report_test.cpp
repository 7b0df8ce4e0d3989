// The RFC 4787 report's grading, fed with observations: each case changes
// what one test saw and names the row that must follow, and how.
#include "tools/probe/probe_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Probe::Behaviour;
using Probe::Grade;
using Probe::ReportObservations;
using StunKit::Endpoint;

constexpr std::uint32_t kLocal = 0xC0000202;   // 192.0.2.2
constexpr std::uint32_t kPublic = 0xC6336401;  // 198.51.100.1

// A port-preserving NAT with endpoint-independent mapping, port-dependent
// filtering, no hairpinning; the other tests passed; full form with a
// lifetime of 30 s found and refreshed both ways.
ReportObservations Baseline() {
  ReportObservations s;
  s.server = Endpoint{0xCB007101, 3478};
  s.answered = true;
  s.discovered = s.repeated = true;
  s.first.mapping = s.second.mapping = Behaviour::EndpointIndependent;
  s.first.filtering = s.second.filtering = Behaviour::AddressAndPortDependent;
  for (std::uint16_t p = 30000; p < 30000 + Probe::kPortSockets; ++p)
    s.ports.push_back(Probe::PortSample{Endpoint{kLocal, p}, true, Endpoint{kPublic, p}});
  s.alg = Probe::AlgSeen::Same;
  s.plain = s.xored = Endpoint{kPublic, 40000};
  s.icmp = Probe::IcmpSeen::Came;
  s.icmpSurvival = Probe::IcmpSurvival::Lived;
  s.closedPort = Probe::kClosedPort;
  s.fragments = Probe::FragmentSeen::Arrived;
  s.smallSize = 524;
  s.smallAnswer = 560;
  s.largeSize = s.largeAnswer = 2024;
  s.hairpinRun = true;
  s.hairpin.tested = true;
  s.hairpin.mappedA = Endpoint{kPublic, 40001};
  s.hairpin.mappedB = Endpoint{kPublic, 40002};
  s.lifetimeRun = true;
  s.lifetime.run = s.lifetime.measured = true;
  s.lifetime.lowMs = 29000;
  s.lifetime.highMs = 31000;
  s.refreshRun = s.outboundRefresh = s.inboundRefresh = true;
  s.refreshKeptMs = 46500;
  s.refreshIntervalMs = 9666;
  return s;
}

const Probe::ReportRow* Find(const std::vector<Probe::ReportRow>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (id == r.id) return &r;
  return nullptr;
}

TEST(GradeReport, TheBaselineGradesAsItsNatBehaves) {
  const struct {
    const char* id;
    Grade grade;
  } expected[] = {
      {"REQ-1", Grade::Meets},       {"REQ-2", Grade::Meets},     {"REQ-3", Grade::Meets},
      {"4.2.1", Grade::Observed},    {"REQ-4", Grade::Meets},     {"REQ-5", Grade::DoesNotMeet},
      {"REQ-6", Grade::Meets},       {"REQ-6a", Grade::Observed}, {"REQ-8", Grade::DoesNotMeet},
      {"REQ-9", Grade::DoesNotMeet}, {"REQ-10", Grade::Meets},    {"REQ-11", Grade::Meets},
      {"REQ-12", Grade::Meets},      {"REQ-12b", Grade::Meets},   {"REQ-14", Grade::Meets},
  };
  const std::vector<Probe::ReportRow> rows = Probe::GradeReport(Baseline());
  ASSERT_EQ(rows.size(), sizeof expected / sizeof expected[0]);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_STREQ(rows[i].id, expected[i].id);  // in the RFC's order
    EXPECT_EQ(rows[i].grade, expected[i].grade) << rows[i].measurement;
    EXPECT_FALSE(rows[i].measurement.empty());
  }
}

struct GradeCase {
  const char* name;
  std::function<void(ReportObservations&)> change;
  const char* id;
  Grade grade;
  const char* says;       // a part of the measurement
  const char* also = "";  // other rows the same observation moves
};

std::vector<GradeCase> Cases() {
  using Probe::AlgSeen;
  using Probe::FragmentSeen;
  using Probe::IcmpSeen;
  return {
      {"port-dependent mapping",
       [](auto& s) { s.first.mapping = s.second.mapping = Behaviour::AddressAndPortDependent; }, "REQ-1",
       Grade::DoesNotMeet, "address-and-port-dependent"},
      {"no mapping verdict",
       [](auto& s) {
         s.first.mapping = Behaviour::Unknown;
         s.first.note = "no alternate";
       },
       "REQ-1", Grade::NotMeasured, "no alternate", "REQ-11"},
      {"a second public address", [](auto& s) { s.ports[3].mapped.address = kPublic + 1; }, "REQ-2", Grade::DoesNotMeet,
       "2 public addresses"},
      {"the port test could not bind",
       [](auto& s) {
         s.ports.clear();
         s.portsNote = "the port test could not bind its sockets: in use";
       },
       "REQ-2", Grade::NotMeasured, "could not bind its sockets: in use", "REQ-3 REQ-4 4.2.1"},
      {"one socket answered",
       [](auto& s) {
         for (std::size_t i = 1; i < s.ports.size(); ++i) s.ports[i].answered = false;
       },
       "REQ-2", Grade::NotMeasured, "fewer than two", "REQ-3 REQ-4"},
      {"two sockets on one public endpoint", [](auto& s) { s.ports[2].mapped = s.ports[0].mapped; }, "REQ-3",
       Grade::DoesNotMeet, "share the public endpoint"},
      {"an unanswered socket's stale endpoint is no overload",
       [](auto& s) {
         s.ports[1].mapped = s.ports[0].mapped;
         s.ports[1].answered = false;
       },
       "REQ-3", Grade::Meets, "7 distinct"},
      {"a second host on one public endpoint with this one",
       [](auto& s) {
         s.otherHost = Probe::PortSample{Endpoint{kLocal + 1, 30000}, true, s.ports[0].mapped};
       },
       "REQ-3", Grade::DoesNotMeet, "192.0.2.3:30000 and 192.0.2.2:30000 share"},
      {"a second host on a public endpoint of its own",
       [](auto& s) {
         s.otherHost = Probe::PortSample{Endpoint{kLocal + 1, 30000}, true, Endpoint{kPublic, 1025}};
       },
       "REQ-3", Grade::Meets, "on another local address and the same port, mapped to 198.51.100.1:1025"},
      {"a port mapped into the well-known range", [](auto& s) { s.ports[2].mapped.port = 1000; }, "REQ-3",
       Grade::DoesNotMeet, "out of its range"},
      {"no port kept",
       [](auto& s) {
         for (auto& p : s.ports) p.mapped.port += 100;
       },
       "4.2.1", Grade::Observed, "not preserved"},
      {"one port kept",
       [](auto& s) {
         for (std::size_t i = 1; i < s.ports.size(); ++i) s.ports[i].mapped.port += 100;
       },
       "4.2.1", Grade::Observed, "sometimes: 1 of 8"},
      {"parity flipped once", [](auto& s) { s.ports[5].mapped.port = 40000; }, "REQ-4", Grade::DoesNotMeet, "7 of 8"},
      {"parity kept by an even shift",
       [](auto& s) {
         for (auto& p : s.ports) p.mapped.port += 100;
       },
       "REQ-4", Grade::Meets, "8 of 8"},
      {"even local ports only",
       [](auto& s) {
         for (auto& p : s.ports)
           if (p.local.port % 2) p.answered = false;
       },
       "REQ-4", Grade::NotMeasured, "both even and odd"},
      {"quick form", [](auto& s) { s.lifetimeRun = false; }, "REQ-5", Grade::NotMeasured, "--lifetime", "REQ-6 REQ-6a"},
      {"a lifetime above 2 min",
       [](auto& s) {
         s.lifetime.lowMs = 130000;
         s.lifetime.highMs = 190000;
       },
       "REQ-5", Grade::Meets, "130.0 s lived"},
      {"every mapping outlived 5 min",
       [](auto& s) {
         s.lifetime.lowMs = 300000;
         s.lifetime.highMs.reset();
       },
       "REQ-5", Grade::Meets, "none was gone"},
      {"every mapping outlived a short --lifetime-max",
       [](auto& s) {
         s.lifetime.lowMs = 8000;
         s.lifetime.highMs.reset();
       },
       "REQ-5", Grade::NotMeasured, "--lifetime-max"},
      {"a lifetime on both sides of 2 min",
       [](auto& s) {
         s.lifetime.lowMs = 100000;
         s.lifetime.highMs = 150000;
       },
       "REQ-5", Grade::NotMeasured, "both sides"},
      {"a short timer toward a well-known port", [](auto& s) { s.server.port = 53; }, "REQ-5", Grade::NotMeasured,
       "well-known"},
      {"outbound traffic does not refresh", [](auto& s) { s.outboundRefresh = false; }, "REQ-6", Grade::DoesNotMeet,
       "every 9.7 s was gone; one left idle"},
      {"the idle mapping lived too", [](auto& s) { s.idleSurvived = true; }, "REQ-6", Grade::NotMeasured,
       "does not hold", "REQ-6a"},
      {"no lifetime to refresh past", [](auto& s) { s.refreshRun = false; }, "REQ-6", Grade::NotMeasured,
       "below --lifetime-max", "REQ-6a"},
      {"no asker on the mappings' address",
       [](auto& s) {
         s.refreshRun = false;
         s.refreshNote = "different public addresses";
       },
       "REQ-6", Grade::NotMeasured, "different public addresses", "REQ-6a"},
      {"inbound traffic does not refresh", [](auto& s) { s.inboundRefresh = false; }, "REQ-6a", Grade::Observed,
       "does not refresh"},
      {"endpoint-independent filtering",
       [](auto& s) { s.first.filtering = s.second.filtering = Behaviour::EndpointIndependent; }, "REQ-8", Grade::Meets,
       "endpoint-independent"},
      {"address-dependent filtering",
       [](auto& s) { s.first.filtering = s.second.filtering = Behaviour::AddressDependent; }, "REQ-8", Grade::Meets,
       "address-dependent"},
      {"hairpinned from the public endpoint",
       [](auto& s) {
         s.hairpin.hairpins = true;
         s.hairpin.from = s.hairpin.mappedA;
       },
       "REQ-9", Grade::Meets, "sender's public endpoint"},
      {"hairpinned from the inside address",
       [](auto& s) {
         s.hairpin.hairpins = true;
         s.hairpin.from = Endpoint{kLocal, 5000};
       },
       "REQ-9", Grade::DoesNotMeet, "not the sender's public endpoint"},
      {"hairpin untested",
       [](auto& s) {
         s.hairpin.tested = false;
         s.hairpin.note = "no answer";
       },
       "REQ-9", Grade::NotMeasured, "no answer"},
      {"plain address rewritten",
       [](auto& s) {
         s.alg = AlgSeen::Rewritten;
         s.plain = Endpoint{kLocal, 40000};
       },
       "REQ-10", Grade::DoesNotMeet, "192.0.2.2:40000"},
      {"only one form of the address", [](auto& s) { s.alg = AlgSeen::NotBoth; }, "REQ-10", Grade::NotMeasured,
       "do not carry both"},
      {"the second discovery differs", [](auto& s) { s.second.filtering = Behaviour::AddressDependent; }, "REQ-11",
       Grade::DoesNotMeet, "second: endpoint-independent mapping, address-dependent"},
      {"a discovery without a verdict", [](auto& s) { s.second.mapping = Behaviour::Unknown; }, "REQ-11",
       Grade::NotMeasured, "no verdict"},
      {"no ICMP error", [](auto& s) { s.icmp = IcmpSeen::Nothing; }, "REQ-12b", Grade::NotMeasured,
       "the NAT drops it, or the server's host sends none", "REQ-12"},
      {"the closed port answered", [](auto& s) { s.icmp = IcmpSeen::Answered; }, "REQ-12b", Grade::NotMeasured,
       "is open", "REQ-12"},
      {"an ICMP error ended the mapping", [](auto& s) { s.icmpSurvival = Probe::IcmpSurvival::Gone; }, "REQ-12",
       Grade::DoesNotMeet, "no longer reached the mapping"},
      {"no answer sent to the mapping", [](auto& s) { s.icmpSurvival = Probe::IcmpSurvival::NoRedirect; }, "REQ-12",
       Grade::NotMeasured, "RESPONSE-PORT, RESPONSE-ADDRESS"},
      {"fragments lost", [](auto& s) { s.fragments = FragmentSeen::Lost; }, "REQ-14", Grade::DoesNotMeet,
       "answered (560 bytes), a 2024-byte one (in fragments) was not"},
      {"fragments lost after a small answer in fragments",
       [](auto& s) {
         s.fragments = FragmentSeen::Lost;
         s.smallAnswer = 1596;
       },
       "REQ-14", Grade::DoesNotMeet, "(1596 bytes, in fragments)"},
      {"the large request unanswered, the control beside it too rarely answered",
       [](auto& s) { s.fragments = FragmentSeen::Unproven; }, "REQ-14", Grade::NotMeasured,
       "too rarely to tell lost fragments from lost datagrams"},
      {"PADDING answered without it", [](auto& s) { s.fragments = FragmentSeen::NoPadding; }, "REQ-14",
       Grade::NotMeasured, "the server does not support PADDING"},
      {"PADDING refused", [](auto& s) { s.fragments = FragmentSeen::SmallRefused; }, "REQ-14", Grade::NotMeasured,
       "the server does not support PADDING"},
      {"padded requests unanswered: no telling why", [](auto& s) { s.fragments = FragmentSeen::Unanswered; }, "REQ-14",
       Grade::NotMeasured, "does not support PADDING, or it pads every answer past the MTU"},
      {"an answer below the MTU", [](auto& s) { s.largeAnswer = 1200; }, "REQ-14", Grade::Meets, "(whole)"},
  };
}

bool Moves(const GradeCase& c, const std::string& id) {
  return id == c.id || (" " + std::string(c.also) + " ").find(" " + id + " ") != std::string::npos;
}

TEST(GradeReport, EachObservationMovesItsRow) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ReportObservations seen = Baseline();
    c.change(seen);
    const std::vector<Probe::ReportRow> rows = Probe::GradeReport(seen);
    const Probe::ReportRow* row = Find(rows, c.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->grade, c.grade) << row->measurement;
    EXPECT_NE(row->measurement.find(c.says), std::string::npos) << row->measurement;
    // Every other row grades as in the baseline.
    const std::vector<Probe::ReportRow> baseline = Probe::GradeReport(Baseline());
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!Moves(c, rows[i].id) && rows[i].grade != baseline[i].grade)
        ADD_FAILURE() << rows[i].id << " moved too: " << rows[i].measurement;
  }
}

TEST(GradeReport, WithoutANatOrAnAnswerNothingIsGraded) {
  const std::function<void(ReportObservations&)> changes[] = {
      [](auto& s) { s.noNat = true; },
      [](auto& s) { s.answered = false; },
  };
  for (const auto& change : changes) {
    ReportObservations seen = Baseline();
    change(seen);
    for (const auto& row : Probe::GradeReport(seen)) {
      SCOPED_TRACE(row.id);
      EXPECT_EQ(row.grade, Grade::NotMeasured);
      EXPECT_NE(row.measurement.find(seen.noNat ? "no NAT" : "no binding request"), std::string::npos);
    }
  }
}

// Every row and every verdict word is explained in the man page's REPORT
// section, as a ".B" line.
TEST(GradeReport, TheManPageExplainsEveryRowAndVerdict) {
  const char* source = std::getenv("QELC_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through CTest";
  std::ifstream in(std::string(source) + "/tools/probe/qelc-probe.1");
  std::vector<std::string> words;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH ", 0) == 0) inside = line == ".SH REPORT";
    if (inside && line.rfind(".B ", 0) == 0) words.push_back(line.substr(3));
  }
  auto listed = [&](const std::string& word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  for (const auto& row : Probe::GradeReport(Baseline())) EXPECT_TRUE(listed(row.id)) << row.id;
  for (const auto& grade : Probe::kGradeNames) EXPECT_TRUE(listed(grade.name)) << grade.name;
}

}  // namespace
