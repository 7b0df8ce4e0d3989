// Critical sections with Windows semantics (recursive for the owning thread,
// spinning before blocking), whose calls never let a fault escape.
//
// Initialize, Enter and Leave run inside the platform's fault guard: on
// Windows a structured exception raised inside the system call is caught and
// reported as a zero result instead of unwinding into the caller; on POSIX
// the mutex primitive's error results are reported the same way. A zero from
// Enter means the thread does not own the section; a zero from Leave means
// the release did not complete. Neither sets a last-error value; a failing
// Initialize leaves the system's reason.
//
// In the seamed build an injection on any of the three is a fault: Windows
// raises a real structured exception inside the guard, POSIX reports the
// primitive's failure. A failure-result injection on Initialize is a plain
// failure with the injected error.
#pragma once

#include "platform/os.h"

namespace Os {

#if defined(_WIN32)
// The size of the system's CRITICAL_SECTION for the target.
constexpr std::size_t kCriticalSectionSize = sizeof(void*) == 8 ? 40 : 24;
struct alignas(void*) CRITICAL_SECTION {
  unsigned char opaque[kCriticalSectionSize];
};
#else
// A recursive mutex and the spin count.
constexpr std::size_t kCriticalSectionSize = 64;
struct alignas(8) CRITICAL_SECTION {
  unsigned char opaque[kCriticalSectionSize];
};
#endif

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) noexcept;
BOOL EnterCriticalSection(CRITICAL_SECTION* section) noexcept;
BOOL LeaveCriticalSection(CRITICAL_SECTION* section) noexcept;
void DeleteCriticalSection(CRITICAL_SECTION* section) noexcept;

}  // namespace Os
