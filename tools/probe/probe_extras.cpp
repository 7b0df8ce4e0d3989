#include "tools/probe/probe_extras.h"

namespace Probe {

NatExtras RunNatExtras(const Options& options, const StunKit::Endpoint& server, unsigned waitMs, Form known) {
  NatExtras e;
  // The short test first: the lifetime search may take minutes.
  if (options.hairpin) {
    e.hairpinRun = true;
    e.hairpin = TestHairpin(options.localAddress, server, waitMs, known);
  }
  if (options.lifetime) {
    e.lifetimeRun = true;
    e.lifetime = MeasureLifetime(options.localAddress, server, options.lifetimeMaxS, waitMs, known);
  }
  return e;
}

bool ExtrasAnswered(const NatExtras& e) {
  return (!e.lifetimeRun || e.lifetime.measured) && (!e.hairpinRun || e.hairpin.tested || e.hairpin.noNat);
}

}  // namespace Probe
