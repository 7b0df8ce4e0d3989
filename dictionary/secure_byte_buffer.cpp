#include "dictionary/secure_byte_buffer.h"

#include <cstring>

#include "platform/os.h"

namespace KivRT {

bool CSecureByteBuffer::Allocate(std::uint32_t size) noexcept {
  Free();
  if (size == 0) return false;
  void* block = Os::MemAlloc(size);
  if (block == nullptr) return false;
  m_data = static_cast<std::uint8_t*>(block);
  m_size = size;
  return true;
}

bool CSecureByteBuffer::Assign(const std::uint8_t* bytes, std::uint32_t count) noexcept {
  if (bytes == nullptr || count == 0) return false;
  if (!Allocate(count)) return false;
  std::memcpy(m_data, bytes, count);
  return true;
}

void CSecureByteBuffer::Free() noexcept {
  if (m_data == nullptr) return;
  // Stores through a volatile pointer are observable behaviour: the compiler
  // may not drop them although the block is freed right after.
  volatile std::uint8_t* p = m_data;
  for (std::uint32_t i = 0; i < m_size; ++i) p[i] = 0;
  Os::MemFree(m_data);
  m_data = nullptr;
  m_size = 0;
}

}  // namespace KivRT
