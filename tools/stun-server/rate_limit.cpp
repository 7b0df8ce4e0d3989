#include "tools/stun-server/rate_limit.h"

namespace StunServer {

CRateLimiter::CRateLimiter(unsigned rate, unsigned burst)
    : m_rate(rate), m_capacity(std::uint64_t{burst} * 1000u), m_slots(rate != 0 ? kSets * 2 : 0) {}

CRateLimiter::Verdict CRateLimiter::Admit(std::uint32_t address, std::uint64_t nowMs) {
  if (m_rate == 0) return Verdict::Pass;
  Slot* set = &m_slots[((address * 0x9E3779B1u) >> 21) % kSets * 2];
  Slot* slot = set[0].used && set[0].address == address ? &set[0] : set[1].used && set[1].address == address ? &set[1] : nullptr;
  if (slot == nullptr) {
    // A newcomer takes the way refilled longest ago, with a full bucket.
    slot = !set[0].used || (set[1].used && set[0].last <= set[1].last) ? &set[0] : &set[1];
    *slot = Slot{address, true, false, m_capacity, nowMs};
  }
  if (nowMs > slot->last) {
    const std::uint64_t refill = (nowMs - slot->last) * m_rate;
    slot->tokens = refill >= m_capacity - slot->tokens ? m_capacity : slot->tokens + refill;
    slot->last = nowMs;
    // A source counts as limited anew only once it has kept within the
    // rate long enough to fill its bucket again.
    if (slot->tokens == m_capacity) slot->limited = false;
  }
  if (slot->tokens >= 1000) {
    slot->tokens -= 1000;
    return Verdict::Pass;
  }
  const bool first = !slot->limited;
  slot->limited = true;
  return first ? Verdict::FirstDrop : Verdict::Drop;
}

}  // namespace StunServer
