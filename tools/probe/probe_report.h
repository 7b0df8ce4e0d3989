// The NAT graded against RFC 4787 (NAT behavioural requirements for unicast
// UDP): one row per requirement that a client with one STUN server can test,
// each with what was measured and the verdict. The grading is free of
// sockets so that tests can feed it; the measurements run the discovery, the
// hairpin and lifetime tests as they are, plus tests of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_hairpin.h"
#include "tools/probe/probe_lifetime.h"
#include "tools/probe/probe_options.h"
#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

enum class Grade { Meets, DoesNotMeet, NotMeasured, Observed };
inline constexpr EnumName<Grade> kGradeNames[] = {
    {Grade::Meets, "meets"},
    {Grade::DoesNotMeet, "does not meet"},
    {Grade::NotMeasured, "could not be measured"},
    {Grade::Observed, "observed"},  // a behaviour the RFC describes but does not require
};
inline const char* Name(Grade v) { return NameIn(kGradeNames, v); }

// One socket of the port-assignment test and its mapping.
struct PortSample {
  StunKit::Endpoint local;
  bool answered = false;
  StunKit::Endpoint mapped;
};

// MAPPED-ADDRESS against XOR-MAPPED-ADDRESS, in answers to one socket.
enum class AlgSeen { NotRun, NotBoth, Same, Rewritten };
// A request to a closed port of the server's address.
enum class IcmpSeen { NotRun, NotReported, Came, Answered, Nothing };
// A mapping tested by the server's answers before and after an ICMP error for
// a datagram it sent.
enum class IcmpSurvival { NotRun, NoRedirect, Lived, Gone };
// Requests padded (RFC 5780 PADDING) below and above the MTU: how their
// answers came back. Lost only when a plain request beside the large one
// kept being answered (a control, as the discovery's); Unproven when the
// large one went unanswered without that.
enum class FragmentSeen { NotRun, Unanswered, SmallRefused, NoPadding, LargeUnpadded, Arrived, Lost, Unproven };

struct ReportObservations {
  StunKit::Endpoint server;
  bool answered = false;  // some binding request was answered with a mapping
  bool noNat = false;     // every mapping was the socket's own address
  bool discovered = false;
  NatVerdict first;
  bool repeated = false;
  NatVerdict second;
  std::vector<PortSample> ports;  // sockets on consecutive local ports
  std::string portsNote;          // why there are none
  // A socket on another local address and the first socket's port, as a
  // second host (only where the host has another address).
  bool otherHostTried = false;
  PortSample otherHost;
  AlgSeen alg = AlgSeen::NotRun;
  StunKit::Endpoint plain, xored;
  IcmpSeen icmp = IcmpSeen::NotRun;
  std::uint16_t closedPort = 0;
  IcmpSurvival icmpSurvival = IcmpSurvival::NotRun;
  FragmentSeen fragments = FragmentSeen::NotRun;
  std::size_t smallSize = 0, largeSize = 0;      // the padded requests' datagrams
  std::size_t smallAnswer = 0, largeAnswer = 0;  // their answers'
  bool hairpinRun = false;
  HairpinResult hairpin;
  bool lifetimeRun = false;  // the full form
  LifetimeResult lifetime;
  // After the lifetime search: mappings kept for refreshKeptMs by outbound
  // datagrams, by inbound ones, or not at all, every refreshIntervalMs.
  bool refreshRun = false;
  std::string refreshNote;  // why it could not run, when it could not
  std::uint64_t refreshKeptMs = 0, refreshIntervalMs = 0;
  bool outboundRefresh = false, inboundRefresh = false, idleSurvived = false;
};

struct ReportRow {
  const char* id;           // "REQ-1", or the section of a behaviour without a requirement
  const char* level;        // MUST, RECOMMENDED, ... as the RFC words it
  const char* requirement;  // in a few words
  Grade grade = Grade::NotMeasured;
  std::string measurement;  // what was seen, or why nothing could be
};

// Every row, in the RFC's order.
std::vector<ReportRow> GradeReport(const ReportObservations& seen);

// The requests the report adds to the discovery: their sizes and the closed port.
constexpr int kPortSockets = 8;
constexpr std::uint16_t kSmallPadding = 500;   // a datagram of about 550 bytes
constexpr std::uint16_t kLargePadding = 2000;  // about 2050: fragmented on an Ethernet path
constexpr std::uint16_t kClosedPort = 3477;    // beside STUN's port, used by no STUN server

// The discovery's windows are those of --nat (kNatTestWaitMs, the later ones
// plus the first round trip); each of the report's other exchanges waits as
// the hairpin and lifetime tests do (kExtrasWaitMs). --timeout sets both.
struct ReportWaits {
  unsigned discoveryMs = kNatTestWaitMs;
  bool fixed = false;  // the discovery's later windows do not grow by the round trip
  unsigned testMs = kExtrasWaitMs;
};
ReportWaits WaitsOf(const Options& options);

// The full form (options.lifetime) adds the lifetime search and then the
// refresh test, which lasts 1.5 times the lifetime found.
ReportObservations MeasureReport(const Options& options, const StunKit::Endpoint& server, const ReportWaits& waits);

void PrintReport(bool json, const Target& target, const ReportObservations& seen, const std::vector<ReportRow>& rows,
                 const ReportWaits& waits);

}  // namespace Probe
