// Hairpinning: whether a datagram from one local socket to the NAT's public
// mapping of another comes back inside to that socket, as two hosts behind
// one NAT need when they reach each other through their public mappings.
#pragma once

#include <optional>
#include <string>

#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct HairpinResult {
  bool tested = false;  // false: the answer is unknown (hairpinning null)
  bool noNat = false;   // untested because there is nothing to hairpin
  bool hairpins = false;
  StunKit::Endpoint mappedA, mappedB;  // the two sockets' public mappings
  std::optional<StunKit::Endpoint> from;  // the sender as the receiving socket saw it
  std::string note;
};

// waitMs: the wait of each binding and of the hairpin exchange; known: the
// form the server answers, when discovery found it.
HairpinResult TestHairpin(const std::string& localAddress, const StunKit::Endpoint& server, unsigned waitMs,
                          Form known = Form::None);

}  // namespace Probe
