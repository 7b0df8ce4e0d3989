#include "tools/probe/probe_hairpin.h"


#include <algorithm>

#include "tools/probe/probe_binding.h"
#include "tools/probe/probe_net.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::Endpoint;
using StunKit::NowMs;

// Each socket sends a request to the other's public mapping; either arriving
// proves the hairpin. Both sending also opens each socket's filter toward the
// other, so a NAT that filters by endpoint lets the resends in.
void SendAcross(Socket a, Socket b, HairpinResult& r, unsigned waitMs) {
  // Never answered: only their arrival counts, so any form will do.
  const std::vector<std::uint8_t> toB = FormRequest(Form::Classic, 0);
  const std::vector<std::uint8_t> toA = FormRequest(Form::Classic, 0);
  const std::uint64_t end = NowMs() + waitMs;
  std::uint64_t nextSend = 0;
  unsigned interval = 100;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t now = NowMs(); now < end; now = NowMs()) {
    if (now >= nextSend) {
      SendDatagram(a, r.mappedB, toB);
      SendDatagram(b, r.mappedA, toA);
      nextSend = now + interval;
      interval *= 2;
    }
    const Socket p[2] = {a, b};
    bool readable[2] = {};
    if (StunKit::WaitReadable(p, 2, static_cast<int>(std::min(nextSend, end) - now), readable) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      const std::vector<std::uint8_t>& expected = i == 0 ? toA : toB;
      Endpoint from;
      while (readable[i] && ReceiveDatagram(p[i], bytes, &from)) {
        if (!AnswersTo(bytes.data(), bytes.size(), expected)) continue;
        r.hairpins = true;
        r.hasFrom = true;
        r.from = from;
        return;
      }
    }
  }
}

}  // namespace

HairpinResult TestHairpin(const std::string& localAddress, const Endpoint& server, unsigned waitMs, Form known) {
  HairpinResult r;
  std::string error;
  Socket a = kNoSocket, b = kNoSocket;
  if (!OpenPair(localAddress, a, b, error)) {
    r.note = "the hairpin test could not run: " + error;
    return r;
  }
  const Binding ba = BindFrom(a, server, waitMs, known);
  const Binding bb = ba.answered ? BindFrom(b, server, waitMs, ba.form) : Binding{};
  r.mappedA = ba.mapped;
  r.mappedB = bb.mapped;
  if (!ba.answered || !bb.answered) {
    r.note = "no answer to a binding request";
  } else if (r.mappedA == LocalEndpoint(a, server) && r.mappedB == LocalEndpoint(b, server)) {
    // The sockets' own addresses: a datagram between them never meets a NAT.
    r.noNat = true;
    r.note = "no NAT between here and the server: the mappings are the sockets' own addresses";
  } else {
    r.tested = true;
    SendAcross(a, b, r, waitMs);
    if (!r.hairpins) r.note = "nothing sent to one socket's public mapping reached it from the other";
  }
  CloseSocket(a);
  CloseSocket(b);
  return r;
}

}  // namespace Probe
