// The NAT tests beyond the type: binding lifetime and hairpinning, run with
// --nat or on their own (probe_extras_output.h reports them).
#pragma once

#include <string>

#include "tools/probe/probe_hairpin.h"
#include "tools/probe/probe_lifetime.h"
#include "tools/probe/probe_options.h"

namespace Probe {

struct NatExtras {
  bool lifetimeRun = false;
  LifetimeResult lifetime;
  bool hairpinRun = false;
  HairpinResult hairpin;
};

// The tests the options ask for, against one server; waitMs: each binding's
// wait; known: the form the server answers, when discovery found it.
NatExtras RunNatExtras(const Options& options, const StunKit::Endpoint& server, unsigned waitMs,
                       Form known = Form::None);
// Every test asked for gave an answer (that no NAT is in the way counts).
bool ExtrasAnswered(const NatExtras& extras);

}  // namespace Probe
