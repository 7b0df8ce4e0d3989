// The requests that ask the server to send its answer to another mapping of
// this host: how the lifetime search and the report reach a mapping that has
// been silent.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// How the server is asked to send its answer to another mapping of this host.
enum class Redirect {
  ResponsePort,     // RESPONSE-PORT: the asking datagram's address, the given port
  ResponseAddress,  // the classic RESPONSE-ADDRESS, naming the mapping itself
};
const char* RedirectName(Redirect how);

// A Binding Request in the given form whose answer the server should send
// to target.
std::vector<std::uint8_t> RedirectedRequest(Form form, Redirect how, const StunKit::Endpoint& target);

}  // namespace Probe
