// Readers of encoded field values. Every multi-byte number is big-endian. A
// reader either fills its output and succeeds or fails without output; every
// reader fails when the bytes or the output are missing.
#pragma once

#include <cstdint>

#include "runtime/strings.h"

namespace KivRT {

[[nodiscard]] bool ReadUInt32BE(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* value) noexcept;
[[nodiscard]] bool ReadUInt64BE(const std::uint8_t* bytes, std::uint32_t size, std::uint64_t* value) noexcept;
// At least one byte; gives the bytes themselves, not a copy.
[[nodiscard]] bool ReadBytes(const std::uint8_t* bytes, std::uint32_t size, const std::uint8_t** data) noexcept;

struct CGuidValue {
  std::uint32_t m_data1;
  std::uint16_t m_data2;
  std::uint16_t m_data3;
  std::uint8_t m_data4[8];
};
// 16 bytes: 32-bit and two 16-bit parts big-endian, the last 8 as they are.
[[nodiscard]] bool ReadGuid(const std::uint8_t* bytes, std::uint32_t size, CGuidValue* guid) noexcept;

// A view of big-endian elements; it reads them on access.
template <class Element>
class TBigEndianArray {
 public:
  std::uint32_t GetCount() const noexcept { return m_count; }
  Element operator[](std::uint32_t index) const noexcept {
    Element value = 0;
    const std::uint8_t* p = m_bytes + index * sizeof(Element);
    for (std::uint32_t i = 0; i < sizeof(Element); ++i) value = static_cast<Element>((value << 8) | p[i]);
    return value;
  }
  [[nodiscard]] bool Read(const std::uint8_t* bytes, std::uint32_t size) noexcept {
    if (bytes == nullptr || size == 0 || size % sizeof(Element) != 0) return false;
    m_bytes = bytes;
    m_count = size / static_cast<std::uint32_t>(sizeof(Element));
    return true;
  }

 private:
  const std::uint8_t* m_bytes = nullptr;
  std::uint32_t m_count = 0;
};

[[nodiscard]] bool ReadUInt32Array(const std::uint8_t* bytes, std::uint32_t size,
                                   TBigEndianArray<std::uint32_t>* view) noexcept;
[[nodiscard]] bool ReadUInt64Array(const std::uint8_t* bytes, std::uint32_t size,
                                   TBigEndianArray<std::uint64_t>* view) noexcept;

enum class EWireTextEncoding { Utf16, Utf8 };

// UTF-16: big-endian code units whose last one is U+0001 (it stands for the
// terminator). UTF-8: bytes whose last one is 0.
[[nodiscard]] bool DecodeWireText(const std::uint8_t* bytes, std::uint32_t size, EWireTextEncoding encoding,
                                  CUnicodeString* text) noexcept;

}  // namespace KivRT
