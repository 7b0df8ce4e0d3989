// CDeadline: a start on the runtime clock and a duration, from which waits
// take their remaining time.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace KivRT {

class CDeadline {
 public:
  explicit CDeadline(std::uint32_t duration, bool start) noexcept;

  void Start() noexcept;
  void Restart(std::uint32_t duration) noexcept;
  std::uint64_t GetElapsed() const noexcept;
  // The elapsed time, or INFINITE when it does not fit in 32 bits.
  std::uint32_t GetElapsedClamped() const noexcept;
  // Milliseconds left of limit (INFINITE: of the duration); 0 once passed,
  // INFINITE for an endless duration.
  std::uint32_t GetRemaining(std::uint32_t limit) const noexcept;

  std::uint64_t GetStart() const noexcept { return m_start; }
  std::uint32_t GetDuration() const noexcept { return m_duration; }

 private:
  std::uint64_t m_start = 0;
  std::uint32_t m_duration;
};

}  // namespace KivRT
