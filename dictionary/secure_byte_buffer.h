// CSecureByteBuffer: a heap copy of sensitive bytes that is wiped before its
// block goes back to the allocator.
#pragma once

#include <cstdint>

namespace KivRT {

class CSecureByteBuffer {
 public:
  CSecureByteBuffer() noexcept = default;
  ~CSecureByteBuffer() { Free(); }
  CSecureByteBuffer(const CSecureByteBuffer&) = delete;
  CSecureByteBuffer& operator=(const CSecureByteBuffer&) = delete;

  // Frees any block first; fails for size 0 or when no block can be had.
  [[nodiscard]] bool Allocate(std::uint32_t size) noexcept;
  // Fails for missing bytes or a count of 0.
  [[nodiscard]] bool Assign(const std::uint8_t* bytes, std::uint32_t count) noexcept;
  // Zeroes every byte, then frees the block.
  void Free() noexcept;

  const std::uint8_t* GetData() const noexcept { return m_data; }
  std::uint32_t GetSize() const noexcept { return m_size; }

 private:
  std::uint8_t* m_data = nullptr;
  std::uint32_t m_size = 0;
};

}  // namespace KivRT
