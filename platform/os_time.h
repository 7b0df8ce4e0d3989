// The performance counter and the system timer resolution.
#pragma once

#include "platform/os.h"

namespace Os {

constexpr unsigned TIMERR_NOERROR = 0;
constexpr unsigned TIMERR_NOCANDO = 97;

// The POSIX counter is the monotonic clock in 100 ns ticks (10 MHz), so that
// counter x 1000 stays inside 64 bits for about 29 years of uptime.
BOOL QueryPerformanceCounter(LONGLONG* counter) noexcept;
BOOL QueryPerformanceFrequency(LONGLONG* frequency) noexcept;

// POSIX timers need no process-wide resolution; both calls just succeed.
unsigned timeBeginPeriod(unsigned period) noexcept;
unsigned timeEndPeriod(unsigned period) noexcept;

}  // namespace Os
