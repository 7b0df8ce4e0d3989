#include "tools/probe/probe_hairpin.h"

#include <utility>

#include "tools/probe/probe_binding.h"
#include "tools/probe/probe_net.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {
namespace {

using StunKit::Endpoint;

// Each socket sends a request to the other's public mapping; either arriving
// proves the hairpin. Both sending also opens each socket's filter toward the
// other, so a NAT that filters by endpoint lets the resends in.
void SendAcross(Socket a, Socket b, HairpinResult& r, unsigned waitMs) {
  // Never answered: the requests themselves arrive, so any form will do.
  CTransactions x;
  const std::size_t toB = x.Add(a, r.mappedB, FormRequest(Form::Classic, 0), b);
  const std::size_t toA = x.Add(b, r.mappedA, FormRequest(Form::Classic, 0), a);
  const auto arrived = [&](std::size_t t, Socket at) { return x[t].AnsweredOn(at); };
  x.Run(waitMs, [&] { return arrived(toB, b) || arrived(toA, a); });
  for (const auto& [t, at] : {std::pair<std::size_t, Socket>{toB, b}, {toA, a}}) {
    if (!arrived(t, at)) continue;
    r.hairpins = true;
    for (const auto& answer : x[t].answers)
      if (answer.on == at) r.from = answer.from;
    return;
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
