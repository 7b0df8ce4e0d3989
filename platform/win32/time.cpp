// Win32 backend: the performance counter and the multimedia timer resolution.
#include "platform/os_time.h"
#include "platform/seam.h"

#include <windows.h>
#include <mmsystem.h>

namespace Os {

BOOL QueryPerformanceCounter(LONGLONG* counter) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::QueryPerformanceCounter)) return Seam::Fail<BOOL>(*f);
  return ::QueryPerformanceCounter(reinterpret_cast<LARGE_INTEGER*>(counter));
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::QueryPerformanceFrequency)) return Seam::Fail<BOOL>(*f);
  return ::QueryPerformanceFrequency(reinterpret_cast<LARGE_INTEGER*>(frequency));
}

unsigned timeBeginPeriod(unsigned period) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::timeBeginPeriod)) return Seam::Fail<unsigned>(*f);
  return ::timeBeginPeriod(period);
}

unsigned timeEndPeriod(unsigned period) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::timeEndPeriod)) return Seam::Fail<unsigned>(*f);
  return ::timeEndPeriod(period);
}

}  // namespace Os
