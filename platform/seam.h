// Failure injection for tests. Every platform call asks Intercept() first; in
// the shipped build Intercept is a constant null and the check compiles away.
// Only the seamed platform library (linked by the tests) can inject.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/os_types.h"

// Every interceptable call, named once for the backends and the tests alike,
// so that a misspelt name cannot compile. Mostly the platform function the
// backend stands in for; MemAlloc, MemRealloc and ObjectAlloc are the heap,
// socketpair the POSIX backend's wake pairs.
// CreateMutexW, ReleaseMutex, WSAStartup, WSACleanup, bind, setsockopt and
// getsockname are on no path of the library (the host starts Winsock and
// binds its socket): the
// tests build their sockets and waitables through this layer, and a hook
// keeps every call of it failable.
#define QELC_SEAM_HOOKS(X)                                                                       \
  X(MemAlloc) X(MemRealloc) X(ObjectAlloc)                                                        \
  X(MultiByteToWideChar) X(WideCharToMultiByte)                                                   \
  X(FileTimeToSystemTime) X(FileTimeToLocalFileTime) X(GetDateFormatW) X(GetTimeFormatW)          \
  X(StringFromCLSID) X(CoCreateGuid)                                                              \
  X(InitializeCriticalSectionAndSpinCount) X(EnterCriticalSection) X(LeaveCriticalSection)        \
  X(DeleteCriticalSection)                                                                        \
  X(CreateEventW) X(SetEvent) X(ResetEvent) X(CreateMutexW) X(ReleaseMutex) X(CloseHandle)        \
  X(WaitForSingleObject) X(WaitForMultipleObjects)                                                \
  X(QueryPerformanceCounter) X(QueryPerformanceFrequency) X(timeBeginPeriod) X(timeEndPeriod)     \
  X(CryptAcquireContextW) X(CryptGenRandom) X(CryptReleaseContext)                                \
  X(VerifyVersionInfoW)                                                                           \
  X(WSAStartup) X(WSACleanup) X(socket) X(closesocket) X(bind) X(sendto) X(recvfrom)              \
  X(ioctlsocket) X(getsockopt) X(setsockopt) X(getsockname) X(getpeername)                        \
  X(WSAEventSelect)                                                                               \
  X(WSAEnumNetworkEvents) X(GetSocketIdentity) X(getaddrinfo) X(getnameinfo)                        \
  X(socketpair)

namespace Os::Seam {

// What an intercepted call does instead of its work.
struct Injection {
  DWORD error = 0;             // last-error value the call leaves
  std::intptr_t result = 0;    // value the call returns
  bool fault = false;          // raise a fault (structured exception on Windows)
};

enum class Hook : unsigned char {
#define QELC_SEAM_HOOK_ENUMERATOR(name) name,
  QELC_SEAM_HOOKS(QELC_SEAM_HOOK_ENUMERATOR)
#undef QELC_SEAM_HOOK_ENUMERATOR
};

// What the benchmarks count of a request's own work inside the platform
// layer, where no call to an outside library shows it: writes and reads of
// the thread's last-error value, locks taken (held and released once each),
// clock readings and other thread-local accesses. The shipped layer counts
// nothing; the counting calls compile away there.
#define QELC_SEAM_TALLIES(X) X(LastErrorWrite) X(LastErrorRead) X(LockPair) X(ClockRead) X(ThreadLocal)

enum class Tally : unsigned char {
#define QELC_SEAM_TALLY_ENUMERATOR(name) name,
  QELC_SEAM_TALLIES(QELC_SEAM_TALLY_ENUMERATOR)
#undef QELC_SEAM_TALLY_ENUMERATOR
      Count_
};

#if defined(QELC_SEAMS)
// Null when the call is to run normally.
const Injection* Intercept(Hook hook) noexcept;
void Count(Tally tally) noexcept;
// Process-wide totals since the start.
std::uint64_t Tallied(Tally tally) noexcept;
const char* Name(Tally tally) noexcept;
#else
constexpr const Injection* Intercept(Hook) noexcept { return nullptr; }
constexpr void Count(Tally) noexcept {}
#endif

// Sets the injection's last-error value and returns its result as T.
template <class T>
T Fail(const Injection& injection) noexcept;

}  // namespace Os::Seam

#if defined(QELC_SEAMS)
namespace Os::Seam {

struct Rule {
  Hook hook = Hook::MemAlloc;
  unsigned skip = 0;           // matching calls that run normally first
  int times = -1;              // injections after the skipped ones; -1 for ever
  bool inject = true;          // false: only count the calls
  bool thisThreadOnly = false; // match calls of the installing thread only
  bool mayNotFire = false;     // true: the rule need not act in its lifetime
  Injection injection;
};

// Installs a rule for its lifetime. Rules are checked newest first. A rule
// fires when it injects (or, counting only, when it sees a call); one that
// was required to and never did is reported when it is removed, because a
// rule that never acts tests nothing.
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
Rule FailCall(Hook hook, DWORD error, std::intptr_t result = 0, unsigned skip = 0, int times = -1);
Rule CountCalls(Hook hook);
Rule FaultCall(Hook hook, unsigned skip = 0, int times = -1);
Rule OnThisThread(Rule rule);  // so that nothing else in the process trips it
Rule MayNotFire(Rule rule);

const char* Name(Hook hook) noexcept;

// Receives every rule that had to fire and did not. Without one installed,
// the report goes to stderr and the process aborts.
using MissedRuleReport = void (*)(const Rule& rule, unsigned calls);
void SetMissedRuleReport(MissedRuleReport report) noexcept;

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
