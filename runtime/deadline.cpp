#include "runtime/deadline.h"

#include "runtime/clock.h"

namespace KivRT {

CDeadline::CDeadline(std::uint32_t duration, bool start) noexcept : m_duration(duration) {
  if (start) Start();
}

void CDeadline::Start() noexcept { m_start = GetClockMilliseconds(); }

void CDeadline::Restart(std::uint32_t duration) noexcept {
  m_duration = duration;
  Start();
}

// Unsigned on purpose: a clock reading that failed (0) after a start wraps to
// a huge elapsed time, so the deadline counts as passed.
std::uint64_t CDeadline::GetElapsed() const noexcept { return GetClockMilliseconds() - m_start; }

std::uint32_t CDeadline::GetElapsedClamped() const noexcept {
  const std::uint64_t elapsed = GetElapsed();
  return elapsed > Os::INFINITE ? Os::INFINITE : static_cast<std::uint32_t>(elapsed);
}

std::uint32_t CDeadline::GetRemaining(std::uint32_t limit) const noexcept {
  if (limit == Os::INFINITE) limit = m_duration;
  if (limit == Os::INFINITE) return Os::INFINITE;
  const std::uint32_t elapsed = GetElapsedClamped();
  return elapsed < limit ? limit - elapsed : 0;
}

}  // namespace KivRT
