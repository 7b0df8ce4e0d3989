// How the probe reports what happened: text for people, or exactly one JSON
// object for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/probe/probe_extras_output.h"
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
  const char* limit = "--timeout";  // what set timeoutMs, for the text
  std::string local;
  bool zeroAddress = false;  // the name resolves to 0.0.0.0, which the library refuses without a code
  bool diagnosed = false;
  Diagnosis diagnosis;
};

// A bad command line (status 2): one line and a pointer to --help on
// standard error; with --json also the JSON object.
void PrintUsageError(bool json, const std::string& message);
// A local problem before any request (status 2).
void PrintLocalError(bool json, const std::string& message);
void PrintVersion(bool json);
void PrintUsage(bool json, const char* usage);
// Said before the request, in text only, on standard error: standard
// output carries only the result.
void PrintNote(bool json, const std::string& text);

// The outcome over every server tried; the last attempt is the one that
// answered, or the last that failed.
void PrintRequest(bool json, const std::vector<Attempt>& attempts);
// In text, the tests and the verdict go to standard output, the library's
// failure and the diagnosis to standard error.
// waitMs: each test's wait; limit: what set it.
void PrintNat(bool json, const Target& target, const NatResult& result, unsigned waitMs, const char* limit,
              const NatExtras* extras = nullptr);

}  // namespace Probe
