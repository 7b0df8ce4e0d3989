#include "dictionary/value_readers.h"

namespace KivRT {
namespace {

template <class T>
T ReadBigEndian(const std::uint8_t* bytes) noexcept {
  T value = 0;
  for (std::uint32_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

}  // namespace

bool ReadUInt32BE(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* value) noexcept {
  if (bytes == nullptr || value == nullptr || size != 4) return false;
  *value = ReadBigEndian<std::uint32_t>(bytes);
  return true;
}

bool ReadUInt64BE(const std::uint8_t* bytes, std::uint32_t size, std::uint64_t* value) noexcept {
  if (bytes == nullptr || value == nullptr || size != 8) return false;
  *value = ReadBigEndian<std::uint64_t>(bytes);
  return true;
}

bool ReadBytes(const std::uint8_t* bytes, std::uint32_t size, const std::uint8_t** data) noexcept {
  if (bytes == nullptr || data == nullptr || size == 0) return false;
  *data = bytes;
  return true;
}

bool ReadGuid(const std::uint8_t* bytes, std::uint32_t size, CGuidValue* guid) noexcept {
  if (bytes == nullptr || guid == nullptr || size != 16) return false;
  guid->m_data1 = ReadBigEndian<std::uint32_t>(bytes);
  guid->m_data2 = ReadBigEndian<std::uint16_t>(bytes + 4);
  guid->m_data3 = ReadBigEndian<std::uint16_t>(bytes + 6);
  for (int i = 0; i < 8; ++i) guid->m_data4[i] = bytes[8 + i];
  return true;
}

bool ReadUInt32Array(const std::uint8_t* bytes, std::uint32_t size, TBigEndianArray<std::uint32_t>* view) noexcept {
  return view != nullptr && view->Read(bytes, size);
}

bool ReadUInt64Array(const std::uint8_t* bytes, std::uint32_t size, TBigEndianArray<std::uint64_t>* view) noexcept {
  return view != nullptr && view->Read(bytes, size);
}

bool DecodeWireText(const std::uint8_t* bytes, std::uint32_t size, EWireTextEncoding encoding,
                    CUnicodeString* text) noexcept {
  if (bytes == nullptr || text == nullptr) return false;
  if (encoding == EWireTextEncoding::Utf8) {
    if (size == 0 || bytes[size - 1] != 0) return false;
    return text->AssignMultiByte(reinterpret_cast<const char*>(bytes), static_cast<int>(Os::CP_UTF8)) != 0;
  }
  if (size < 2 || size % 2 != 0 || bytes[size - 2] != 0 || bytes[size - 1] != 1) return false;
  text->Clear();
  if (!text->Allocate(size)) return false;
  WCHAR* out = text->GetBuffer();
  const std::uint32_t units = size / 2 - 1;
  for (std::uint32_t i = 0; i < units; ++i) {
    out[i] = static_cast<WCHAR>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  out[units] = 0;
  return true;
}

}  // namespace KivRT
