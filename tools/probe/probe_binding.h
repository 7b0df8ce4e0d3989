// What the lifetime and hairpin tests share: one binding on a socket of
// their own, in whichever form the server answers, and the requests that
// ask the server to answer to another mapping of this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
