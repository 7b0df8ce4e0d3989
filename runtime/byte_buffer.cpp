#include "runtime/byte_buffer.h"

#include <cstring>

namespace KivRT {

int CByteBuffer::Allocate(std::uint32_t size) noexcept {
  Free();
  if (size == 0) return 0;
  void* block = Os::MemAlloc(size);
  if (block == nullptr) return 0;
  m_data = static_cast<Os::BYTE*>(block);
  m_size = size;
  return 1;
}

int CByteBuffer::Assign(const void* bytes, std::uint32_t size) noexcept {
  if (bytes == nullptr || size == 0) return 0;
  // The new block is filled before the old one goes, so a source inside the
  // old block stays readable; the end state is the same as Allocate's.
  void* block = Os::MemAlloc(size);
  if (block != nullptr) std::memcpy(block, bytes, size);
  Free();
  if (block == nullptr) return 0;
  m_data = static_cast<Os::BYTE*>(block);
  m_size = size;
  return 1;
}

void CByteBuffer::Free() noexcept {
  if (m_data == nullptr) return;
  Os::BYTE* data = m_data;
  m_size = 0;
  m_data = nullptr;
  Os::MemFree(data);
}

void CByteBuffer::Swap(CByteBuffer& other) noexcept {
  const std::uint32_t size = m_size;
  Os::BYTE* data = m_data;
  m_size = other.m_size;
  m_data = other.m_data;
  other.m_size = size;
  other.m_data = data;
}

}  // namespace KivRT
