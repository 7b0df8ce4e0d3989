// A token bucket per source address, in a fixed table: a flood from many
// addresses replaces the stalest entries instead of growing the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace StunServer {

class CRateLimiter {
 public:
  // FirstDrop: the source has just run out, for the first time since its
  // bucket was last full.
  enum class Verdict { Pass, Drop, FirstDrop };

  // rate requests a second from each address, in bursts of up to burst;
  // rate 0: no limit.
  CRateLimiter(unsigned rate, unsigned burst);

  Verdict Admit(std::uint32_t address, std::uint64_t nowMs);

 private:
  struct Slot {
    std::uint32_t address = 0;
    bool used = false;
    bool limited = false;       // dropped since the bucket was last full
    std::uint64_t tokens = 0;   // thousandths of a request
    std::uint64_t last = 0;     // ms of the last refill
  };
  static constexpr std::size_t kSets = 2048;  // two ways each
  std::uint64_t m_rate;       // thousandths of a request a ms: the rate itself
  std::uint64_t m_capacity;   // thousandths of a request
  std::vector<Slot> m_slots;
};

}  // namespace StunServer
