// POSIX backend: the performance counter on the monotonic clock.
#include "platform/os_time.h"
#include "platform/seam.h"

#include <ctime>

namespace Os {
namespace {
// One tick is 100 ns, so the division of tv_nsec by 100 below must change together with this
// value.
constexpr LONGLONG kTicksPerSecond = 10000000;
}

// Seconds are widened before they are multiplied, and the nanosecond remainder is truncated: 2 s
// and 345 ns give 20000003 ticks.
BOOL QueryPerformanceCounter(LONGLONG* counter) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::QueryPerformanceCounter)) return Seam::Fail<BOOL>(*f);
  timespec now{};
  Seam::Count(Seam::Tally::ClockRead);
  // The null test comes first, so a null counter never reaches the clock, though the read is
  // already tallied; both failures set the same error.
  if (counter == nullptr || clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  *counter = static_cast<LONGLONG>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
  return TRUE_;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::QueryPerformanceFrequency)) return Seam::Fail<BOOL>(*f);
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  *frequency = kTicksPerSecond;
  return TRUE_;
}

// Changes no timer setting and keeps no count, so nothing here ties a call to a matching
// timeEndPeriod; only a period of 0 is refused.
unsigned timeBeginPeriod(unsigned period) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::timeBeginPeriod)) return Seam::Fail<unsigned>(*f);
  return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR;
}

unsigned timeEndPeriod(unsigned period) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::timeEndPeriod)) return Seam::Fail<unsigned>(*f);
  return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR;
}

}  // namespace Os
