// CByteBuffer: a size and an owned heap block of exactly that size. Carries
// encoded datagrams, attribute lists and socket addresses.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace KivRT {

class CByteBuffer {
 public:
  CByteBuffer() noexcept = default;
  ~CByteBuffer() { Free(); }
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  // Gives up the current block, then allocates size bytes (contents
  // undefined). Fails for size 0 or a failed allocation, leaving the buffer
  // empty.
  [[nodiscard]] int Allocate(std::uint32_t size) noexcept;
  // Copies size bytes; fails for missing bytes or size 0 without touching the
  // buffer. The bytes may lie inside this buffer's own block.
  [[nodiscard]] int Assign(const void* bytes, std::uint32_t size) noexcept;
  void Free() noexcept;
  void Swap(CByteBuffer& other) noexcept;

  std::uint32_t GetSize() const noexcept { return m_size; }
  Os::BYTE* GetData() const noexcept { return m_data; }

 private:
  std::uint32_t m_size = 0;
  Os::BYTE* m_data = nullptr;
};

}  // namespace KivRT
