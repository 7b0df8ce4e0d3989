// How the tests beyond the type are reported: fields of the "nat" object,
// lines of text, or the whole output without --nat.
#pragma once

#include "tools/probe/probe_extras.h"
#include "tools/probe/probe_json.h"
#include "tools/probe/probe_options.h"

namespace Probe {

// Adds the fields of the tests that ran to the "nat" object.
void AddExtrasJson(CJsonObject& nat, const NatExtras& extras);
void PrintExtrasText(const NatExtras& extras);
// Without --nat: the whole output.
void PrintExtras(bool json, const Target& target, const NatExtras& extras);

}  // namespace Probe
