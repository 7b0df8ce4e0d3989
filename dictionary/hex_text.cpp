#include "dictionary/hex_text.h"

#include "runtime/format.h"

namespace KivRT {
namespace {

constexpr std::uint32_t kBytesPerLine = 16;
const WCHAR kEmpty[1] = {0};

bool AppendDumpLine(const std::uint8_t* bytes, std::uint32_t count, CTextLineList* lines) noexcept {
  CUnicodeString hex;
  CUnicodeString characters;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!AppendFormat<49>(hex, KIV_WIDE("%02X "), static_cast<unsigned>(bytes[i]))) return false;
    const char shown[2] = {bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.', 0};
    if (!AppendFormat<17>(characters, KIV_WIDE("%hs"), shown)) return false;
  }
  CUnicodeString* line = lines->AppendLine();
  if (line == nullptr) return false;
  // The padding keeps the characters in column 48 on a short last line.
  return AssignFormat<65>(*line, KIV_WIDE("%ls%*ls%ls"), hex.GetString(),
                          static_cast<int>(3 * (kBytesPerLine - count)), kEmpty, characters.GetString()) != 0;
}

}  // namespace

bool AppendHexString(const std::uint8_t* bytes, std::uint32_t size, std::int32_t mode,
                     CUnicodeString* target) noexcept {
  if (bytes == nullptr || target == nullptr) return false;
  for (std::uint32_t i = 0; i < size; ++i) {
    const bool lineEnd = mode != 2 && (i + 1) % kBytesPerLine == 0;
    CUnicodeString piece;
    if (!AssignFormat<21>(piece, KIV_WIDE("%02X%ls"), static_cast<unsigned>(bytes[i]),
                          lineEnd ? KIV_WIDE("\n") : KIV_WIDE(" "))) {
      return false;
    }
    if (!target->Append(piece.GetString())) return false;
  }
  return true;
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
