// What the lifetime, hairpin and report tests share: one binding from a
// socket of their own, in whichever form the server answers, and a pair of
// such sockets.
#pragma once

#include <cstdint>
#include <string>

#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

struct Binding {
  bool answered = false;
  Form form = Form::None;  // the form that was answered
  StunKit::Endpoint mapped;
  unsigned rttMs = 0;
};

// Two UDP sockets on the local address, or false with both closed and the
// reason in error.
bool OpenPair(const std::string& localAddress, StunKit::Socket& a, StunKit::Socket& b, std::string& error);

// A binding from fd in the known form or, without one, in each form in turn
// (classic, classic with CHANGE-REQUEST, newer) until one is answered with a
// mapping. Each form waits waitMs.
Binding BindFrom(StunKit::Socket fd, const StunKit::Endpoint& server, unsigned waitMs, Form known = Form::None);

}  // namespace Probe
