// NAT behaviour discovery: the first test through the shipped library, the
// rest with the probe's own codec on the same socket, read leniently, so
// that servers the library refuses still get a verdict. The classic tests
// (RFC 3489) run against a server that answers classic requests; RFC 5780's
// against one that answers only the newer format, or where the classic
// tests cannot tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/probe/probe_library.h"
#include "tools/probe/probe_transact.h"
#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// Which code sent a test.
enum class Via { Library, Codec };
inline constexpr EnumName<Via> kViaNames[] = {{Via::Library, "library"}, {Via::Codec, "codec"}};
inline const char* Name(Via v) { return NameIn(kViaNames, v); }

struct NatTest {
  std::string name;
  Via via = Via::Codec;
  Form form = Form::Classic;
  StunKit::Endpoint local;  // the socket it ran on
  StunKit::Endpoint to;
  std::uint32_t change = 0;
  unsigned sends = 0;        // copies sent (the library's own schedule: 0)
  bool answered = false;     // with a mapping
  StunKit::Endpoint from;    // who sent the answer
  std::optional<StunKit::Endpoint> mapped, other, origin;
  std::string note;
};

struct NatResult {
  StunKit::Endpoint local;
  LibraryResult first;
  Form form = Form::None;      // the form the server answered, that the tests used
  Method method = Method::None;
  std::string libraryNote;     // why the library cannot use this server, when it cannot
  bool diagnosed = false;      // no form gave a mapping: what came back, and what to try
  Diagnosis diagnosis;
  std::vector<NatTest> tests;
  std::optional<unsigned> rttMs;  // the shortest round trip of the probe's own requests
  NatVerdict verdict;
};

// A test's silence that the control sent beside it makes believable: the
// test went out kNegativeSends times, and the control was answered
// kControlAnswers times from the test's first send on.
bool SilenceBelieved(const Transaction& test, const Transaction& control);

// fd: the socket whose mapping is examined. waitMs bounds each wait: the
// library's test I and each window of the probe's own tests (at most four,
// each request sent every kResendMs until answered). Without a fixed bound
// (fixedWait false) the windows after the first grow by the round trip the
// first answers showed.
NatResult DiscoverNat(StunKit::Socket fd, const std::string& serverName, const StunKit::Endpoint& server,
                      unsigned waitMs, bool fixedWait = true);

}  // namespace Probe
