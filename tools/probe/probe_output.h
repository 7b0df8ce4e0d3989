// How the probe reports what happened: text for people, or exactly one JSON
// object for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_extras.h"
#include "tools/probe/probe_library.h"
#include "tools/probe/probe_nat.h"
#include "tools/probe/probe_options.h"
#include "tools/probe/probe_verdict.h"

namespace Probe {

// The symbolic name of a last-error value the library may leave.
std::string ErrorName(std::uint32_t code);
// A sentence for the user.
std::string ErrorMeaning(std::uint32_t code);

// One server asked through the library.
struct Attempt {
  Target target;
  LibraryResult result;
  unsigned timeoutMs = 0;
  std::string local;
  bool diagnosed = false;
  Diagnosis diagnosis;
};

// A bad command line (status 2): usage on standard error, or the JSON object.
void PrintUsageError(bool json, const std::string& message, const char* usage);
// A local problem before any request (status 2).
void PrintLocalError(bool json, const std::string& message);
void PrintVersion(bool json);
void PrintUsage(bool json, const char* usage);
// Said before the request, in text only.
void PrintNote(bool json, const std::string& text);

// The outcome over every server tried; the last attempt is the one that
// answered, or the last that failed.
void PrintRequest(bool json, const std::vector<Attempt>& attempts);
void PrintNat(bool json, const Target& target, const NatResult& result, const Attempt* failure,
              const NatExtras* extras = nullptr);

}  // namespace Probe
