// The runtime clock: milliseconds from the performance counter, whose
// frequency the load sequence caches, and the process-wide 1 ms timer
// resolution held while the library is loaded.
#pragma once

#include <cstdint>

namespace KivRT {

// Milliseconds since the counter's origin; 0 when the counter cannot be read.
// Only differences mean anything.
std::uint64_t GetClockMilliseconds() noexcept;

// Caches the counter frequency (0 when it cannot be queried). One static
// instance in the load sequence; the clock works without it by asking each
// time.
class CCounterFrequencyCache {
 public:
  CCounterFrequencyCache() noexcept;
  CCounterFrequencyCache(const CCounterFrequencyCache&) = delete;
  CCounterFrequencyCache& operator=(const CCounterFrequencyCache&) = delete;

  static std::int64_t GetCachedFrequency() noexcept;
};

// Requests the 1 ms timer period for its lifetime and gives it back only when
// the request succeeded. One static instance in the load sequence.
class CTimerResolution {
 public:
  CTimerResolution() noexcept;
  ~CTimerResolution();
  CTimerResolution(const CTimerResolution&) = delete;
  CTimerResolution& operator=(const CTimerResolution&) = delete;

  bool IsActive() const noexcept { return m_active != 0; }

 private:
  std::int32_t m_active = 0;
};

}  // namespace KivRT
