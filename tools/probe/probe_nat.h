// NAT behaviour discovery: the classic test sequence, the first test through
// the shipped library, the rest with the codec on the same socket.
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
  std::string via;    // "library" or "codec"
  std::string local;  // the socket it ran on
  StunKit::Endpoint to;
  std::uint32_t change = 0;
  bool answered = false;
  StunKit::Endpoint from;  // who sent the answer
  bool hasMapped = false;
  StunKit::Endpoint mapped;
  bool hasChanged = false;
  StunKit::Endpoint changed;
  std::string note;
};

struct NatResult {
  StunKit::Endpoint local;
  LibraryResult first;
  std::vector<NatTest> tests;
  NatVerdict verdict;
};

// fd: the socket whose mapping is examined; waitMs: the wait of each test.
NatResult DiscoverNat(StunKit::Socket fd, const std::string& serverName, const StunKit::Endpoint& server, unsigned waitMs);

}  // namespace Probe
