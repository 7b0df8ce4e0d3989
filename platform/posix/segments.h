// A table of slots that never move: segment k holds 64 << k slots, made on
// first use from zeroed memory, so that a slot is found without a lock and a
// table that grows keeps every pointer into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Os::PosixKernel {

template <class T, unsigned kSegments>
class SegmentedTable {
 public:
  // Null where the slot's segment does not exist.
  T* Find(std::uint64_t index) const noexcept {
    unsigned segment;
    std::uint64_t offset;
    if (!Locate(index, segment, offset)) return nullptr;
    T* base = m_segments[segment].load(std::memory_order_acquire);
    return base != nullptr ? base + offset : nullptr;
  }

  // Makes the slot's segment where needed; null past the last segment or
  // when the memory is not there.
  T* Make(std::uint64_t index) noexcept {
    if (T* slot = Find(index)) return slot;
    unsigned segment;
    std::uint64_t offset;
    if (!Locate(index, segment, offset)) return nullptr;
    auto* fresh = static_cast<T*>(std::calloc(std::size_t{kFirst} << segment, sizeof(T)));
    if (fresh == nullptr) return nullptr;
    T* expected = nullptr;
    if (!m_segments[segment].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      std::free(fresh);  // another thread made it first
      return expected + offset;
    }
    return fresh + offset;
  }

  // Every slot of the segments made so far, in index order.
  template <class F>
  void ForEach(F f) noexcept {
    for (unsigned k = 0; k < kSegments; ++k) {
      T* base = m_segments[k].load(std::memory_order_acquire);
      if (base == nullptr) continue;
      for (std::uint64_t i = 0; i < (kFirst << k); ++i) f(base[i]);
    }
  }

  void FreeAll() noexcept {
    for (auto& segment : m_segments) std::free(segment.exchange(nullptr));
  }

 private:
  static constexpr std::uint64_t kFirst = 64;

  static bool Locate(std::uint64_t index, unsigned& segment, std::uint64_t& offset) noexcept {
    const std::uint64_t n = index + kFirst;
    if (n < index) return false;
    segment = static_cast<unsigned>(63 - __builtin_clzll(n)) - 6;
    offset = n - (kFirst << segment);
    return segment < kSegments;
  }

  std::atomic<T*> m_segments[kSegments];
};

}  // namespace Os::PosixKernel
