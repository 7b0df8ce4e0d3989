#include "dictionary/hex_text.h"

#include "dictionary/piece_appender.h"
#include "runtime/format.h"

namespace KivRT {
namespace {

constexpr std::uint32_t kBytesPerLine = 16;
constexpr std::uint64_t kMaxStringLength = (UINT32_MAX - 2) / 2;  // as CUnicodeString::Reserve takes it
constexpr char kDigits[] = "0123456789ABCDEF";

WCHAR* PutHex(WCHAR* out, std::uint8_t byte) noexcept {
  *out++ = static_cast<WCHAR>(kDigits[byte >> 4]);
  *out++ = static_cast<WCHAR>(kDigits[byte & 0x0F]);
  return out;
}

bool AppendDumpLine(const std::uint8_t* bytes, std::uint32_t count, CTextLineList* lines) noexcept {
  WCHAR text[kBytesPerLine * 4 + 1];
  WCHAR* out = text;
  for (std::uint32_t i = 0; i < count; ++i) {
    out = PutHex(out, bytes[i]);
    *out++ = WCHAR(' ');
  }
  // The padding keeps the characters in column 48 on a short last line.
  for (std::uint32_t i = 3 * count; i < 3 * kBytesPerLine; ++i) *out++ = WCHAR(' ');
  for (std::uint32_t i = 0; i < count; ++i) {
    *out++ = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<WCHAR>(bytes[i]) : WCHAR('.');
  }
  *out = 0;
  CUnicodeString* line = lines->AppendLine();
  return line != nullptr && line->Assign(text) != 0;
}

}  // namespace

bool AppendHexString(const std::uint8_t* bytes, std::uint32_t size, std::int32_t mode,
                     CUnicodeString* target) noexcept {
  if (bytes == nullptr || target == nullptr) return false;
  // A text longer than any string can hold fails before a byte is read.
  if (std::uint64_t{target->GetLength()} + std::uint64_t{3} * size > kMaxStringLength) return false;
  return AppendPieces(
      *target, size, [](std::uint32_t) { return 3; },
      [bytes, mode](std::uint32_t i, WCHAR* out) {
        out = PutHex(out, bytes[i]);
        const bool lineEnd = mode != 2 && (i + 1) % kBytesPerLine == 0;
        *out++ = lineEnd ? WCHAR('\n') : WCHAR(' ');
        return out;
      });
}

bool AppendHexDump(const std::uint8_t* bytes, std::uint32_t size, CTextLineList* lines) noexcept {
  if (lines == nullptr || (bytes == nullptr && size != 0)) return false;
  CUnicodeString* header = lines->AppendLine();
  if (header == nullptr || !AssignFormat<257>(*header, KIV_WIDE("%u bytes"), size)) return false;
  for (std::uint32_t offset = 0; offset < size; offset += kBytesPerLine) {
    const std::uint32_t count = size - offset < kBytesPerLine ? size - offset : kBytesPerLine;
    if (!AppendDumpLine(bytes + offset, count, lines)) return false;
  }
  return true;
}

}  // namespace KivRT
