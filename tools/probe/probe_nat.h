// NAT behaviour discovery: the first test through the shipped library, the
// rest with the probe's own codec on the same socket, read leniently, so
// that servers the library refuses still get a verdict. The classic tests
// (RFC 3489) run against a server that answers classic requests; RFC 5780's
// against one that answers only the newer format, or where the classic
// tests cannot tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_library.h"
#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct NatTest {
  std::string name;
  std::string via;  // "library" or "codec"
  Form form = Form::Classic;
  std::string local;  // the socket it ran on
  StunKit::Endpoint to;
  std::uint32_t change = 0;
  bool answered = false;   // with a mapping
  StunKit::Endpoint from;  // who sent the answer
  bool hasMapped = false;
  StunKit::Endpoint mapped;
  bool hasOther = false;
  StunKit::Endpoint other;
  bool hasOrigin = false;
  StunKit::Endpoint origin;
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
  NatVerdict verdict;
};

// fd: the socket whose mapping is examined; waitMs: the wait of each group
// of tests (at most seven waits in all).
NatResult DiscoverNat(StunKit::Socket fd, const std::string& serverName, const StunKit::Endpoint& server, unsigned waitMs);

}  // namespace Probe
