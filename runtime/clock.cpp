#include "runtime/clock.h"

#include "platform/os_time.h"

namespace KivRT {
namespace {

// Written once by the load sequence, before any export can run; read-only
// afterwards, so readers need no lock.
std::int64_t g_counterFrequency = 0;

std::uint64_t ToMilliseconds(std::int64_t frequency) noexcept {
  Os::LONGLONG counter = 0;
  if (!Os::QueryPerformanceCounter(&counter)) return 0;
  return static_cast<std::uint64_t>(counter * 1000 / frequency);
}

}  // namespace

std::uint64_t GetClockMilliseconds() noexcept {
  if (g_counterFrequency != 0) return ToMilliseconds(g_counterFrequency);
  Os::LONGLONG frequency = 0;
  if (!Os::QueryPerformanceFrequency(&frequency) || frequency <= 0) return 0;
  return ToMilliseconds(frequency);
}

CCounterFrequencyCache::CCounterFrequencyCache() noexcept {
  Os::LONGLONG frequency = 0;
  g_counterFrequency = Os::QueryPerformanceFrequency(&frequency) && frequency > 0 ? frequency : 0;
}

std::int64_t CCounterFrequencyCache::GetCachedFrequency() noexcept { return g_counterFrequency; }

CTimerResolution::CTimerResolution() noexcept
    : m_active(Os::timeBeginPeriod(1) == Os::TIMERR_NOERROR ? 1 : 0) {}

CTimerResolution::~CTimerResolution() {
  if (m_active) Os::timeEndPeriod(1);
}

}  // namespace KivRT
