// Byte strings, plain and protected.
#include "dictionary/hex_text.h"
#include "dictionary/line_frame.h"
#include "dictionary/secure_byte_buffer.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"

namespace KivRT {

int FormatByteStringText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                         CUnicodeString* target) noexcept {
  const std::uint8_t* bytes = nullptr;
  if (target == nullptr || !ReadBytes(value, size, &bytes)) return 0;
  return AppendHexString(bytes, size, mode, target) ? 1 : 0;
}

int FormatByteStringLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  const std::uint8_t* bytes = nullptr;
  if (target == nullptr || !ReadBytes(value, size, &bytes)) return 0;
  return BuildLines(target, [&](CTextLineList& lines) { return AppendHexDump(bytes, size, &lines); });
}

// Both work on a copy that is wiped when they return, on every path.
int FormatProtectedBytesText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                             CUnicodeString* target) noexcept {
  if (target == nullptr) return 0;
  CSecureByteBuffer copy;
  if (!copy.Assign(value, size)) return 0;
  return FormatByteStringText(copy.GetData(), copy.GetSize(), mode, target);
}

int FormatProtectedBytesLines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  if (target == nullptr) return 0;
  CSecureByteBuffer copy;
  if (!copy.Assign(value, size)) return 0;
  return FormatByteStringLines(copy.GetData(), copy.GetSize(), target);
}

}  // namespace KivRT
