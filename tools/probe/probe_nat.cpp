#include "tools/probe/probe_nat.h"

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/classic_codec.h"

namespace Probe {
namespace {

NatTest Run(Socket fd, const char* name, const StunKit::Endpoint& to, std::uint32_t change, unsigned waitMs) {
  NatTest t;
  t.name = name;
  t.via = "codec";
  t.to = to;
  t.change = change;
  t.local = StunKit::EndpointText(LocalEndpoint(fd, to));
  std::uint8_t id[16];
  RandomId(id);
  const Reply reply = Transact(fd, to, StunKit::BindingRequest(false, id, change), waitMs);
  if (!reply.answered) return t;
  const StunKit::ClassicReading r = StunKit::ReadClassic(reply.bytes.data(), reply.bytes.size());
  t.answered = r.complete && r.type == StunKit::kBindingResponse;
  if (!t.answered) {
    t.note = r.complete ? "error " + std::to_string(r.errorCode) + " from " + StunKit::EndpointText(reply.from)
                        : "an unusable answer from " + StunKit::EndpointText(reply.from);
    return t;
  }
  t.from = reply.from;
  t.hasMapped = true;
  t.mapped = r.mapped;
  t.hasChanged = r.hasChanged;
  t.changed = r.changed;
  return t;
}

}  // namespace

NatResult DiscoverNat(Socket fd, const std::string& serverName, const StunKit::Endpoint& server, unsigned waitMs) {
  NatResult result;
  NatObservations seen;
  seen.server = server;

  NatTest first;
  first.name = "test I";
  first.via = "library";
  first.to = server;
  result.first = LibraryRequest(fd, serverName, server.port, waitMs);
  first.local = StunKit::EndpointText(LocalEndpoint(fd, server));
  first.answered = result.first.ok;
  first.hasMapped = result.first.ok;
  first.mapped = StunKit::Endpoint{result.first.address, result.first.port};
  result.tests.push_back(first);
  result.local = LocalEndpoint(fd, server);
  seen.local = result.local;
  seen.test1 = first.answered;
  seen.mapped1 = first.mapped;
  if (!seen.test1) {
    result.verdict = Decide(seen);
    return result;
  }

  // The library reads only the mapping; CHANGED-ADDRESS comes from a second
  // binding on the same socket.
  NatTest details = Run(fd, "test I (CHANGED-ADDRESS)", server, 0, waitMs);
  if (details.answered && details.mapped != seen.mapped1) details.note = "the mapping changed between two bindings";
  result.tests.push_back(details);
  seen.hasChanged = details.answered && details.hasChanged;
  seen.changed = details.changed;
  if (!HasAlternate(seen)) {
    result.verdict = Decide(seen);
    return result;
  }

  // The filtering tests run from a second socket, as the classic tools do:
  // on one socket the bindings and the filtering tests disturb each other.
  // A binding opens the NAT to the endpoint it went to, so a later test's
  // answer from there passes; and a dropped answer can leave state behind
  // (a Linux router without an input filter keeps an entry for it) that
  // moves a later binding to that endpoint onto a new port.
  std::string error;
  const Socket second = OpenSocket(StunKit::AddressText(result.local.address), 0, error);
  if (second == kNoSocket) {
    result.verdict = Decide(seen);
    result.verdict.note = "the filtering tests could not run: " + error;
    return result;
  }

  NatTest test2 = Run(second, "test II", server, StunKit::kChangeIp | StunKit::kChangePort, waitMs);
  seen.test2 = test2.answered;
  seen.test2Misrouted = test2.answered && (test2.from.address == server.address || test2.from.port == server.port);
  result.tests.push_back(test2);

  NatTest test1b = Run(fd, "test I (changed address)", seen.changed, 0, waitMs);
  seen.test1Changed = test1b.answered;
  seen.mapped2 = test1b.mapped;
  result.tests.push_back(test1b);

  if (seen.test1Changed && seen.mapped2 != seen.mapped1) {
    // Tells address-dependent from address-and-port-dependent mapping.
    const StunKit::Endpoint firstPort{seen.changed.address, server.port};
    NatTest test1c = Run(fd, "test I (changed address, first port)", firstPort, 0, waitMs);
    seen.test1FirstPortRun = true;
    seen.test1FirstPort = test1c.answered;
    seen.mapped3 = test1c.mapped;
    result.tests.push_back(test1c);
  }

  NatTest test3 = Run(second, "test III", server, StunKit::kChangePort, waitMs);
  CloseSocket(second);
  seen.test3 = test3.answered;
  seen.test3Misrouted = test3.answered && (test3.from.address != server.address || test3.from.port == server.port);
  result.tests.push_back(test3);

  result.verdict = Decide(seen);
  return result;
}

}  // namespace Probe
