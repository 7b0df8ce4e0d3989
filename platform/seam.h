// Failure injection for tests. Every platform call asks Intercept() first; in
// the shipped build Intercept is a constant null and the check compiles away.
// Only the seamed platform library (linked by the tests) can inject.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/os_types.h"

namespace Os::Seam {

// What an intercepted call does instead of its work.
struct Injection {
  DWORD error = 0;             // last-error value the call leaves
  std::intptr_t result = 0;    // value the call returns
  bool fault = false;          // raise a fault (structured exception on Windows)
};

#if defined(QELC_SEAMS)
// Null when the call is to run normally.
const Injection* Intercept(const char* call) noexcept;
#else
constexpr const Injection* Intercept(const char*) noexcept { return nullptr; }
#endif

// Sets the injection's last-error value and returns its result as T.
template <class T>
T Fail(const Injection& injection) noexcept;

}  // namespace Os::Seam

#if defined(QELC_SEAMS)
namespace Os::Seam {

struct Rule {
  const char* call = nullptr;  // platform function name, e.g. "CreateEventW"
  unsigned skip = 0;           // matching calls that run normally first
  int times = -1;              // injections after the skipped ones; -1 for ever
  bool inject = true;          // false: only count the calls
  bool thisThreadOnly = false; // match calls of the installing thread only
  Injection injection;
};

// Installs a rule for its lifetime. Rules are checked newest first.
class ScopedRule {
 public:
  explicit ScopedRule(const Rule& rule);
  ~ScopedRule();
  ScopedRule(const ScopedRule&) = delete;
  ScopedRule& operator=(const ScopedRule&) = delete;
  unsigned Calls() const;       // matching calls seen, skipped ones included
  unsigned Injections() const;  // calls that were failed
 private:
  void* m_rule;
};

// Shorthands for the common cases.
Rule FailCall(const char* call, DWORD error, std::intptr_t result = 0, unsigned skip = 0, int times = -1);
Rule CountCalls(const char* call);
Rule FaultCall(const char* call, unsigned skip = 0, int times = -1);

// Removes every rule (for fixtures that must start clean).
void ResetAll();

}  // namespace Os::Seam
#endif

#include "platform/os.h"

template <class T>
T Os::Seam::Fail(const Injection& injection) noexcept {
  Os::SetLastError(injection.error);
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(injection.result);
  } else {
    return static_cast<T>(injection.result);
  }
}
