// Texts and passwords.
#include "dictionary/line_frame.h"
#include "dictionary/markup_escape.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"

namespace KivRT {
namespace {

const WCHAR kPasswordText[] = KIV_WIDE("$PWD$");

int FormatWireText(const std::uint8_t* value, std::uint32_t size, std::int32_t mode, EWireTextEncoding encoding,
                   CUnicodeString* target) noexcept {
  if (target == nullptr) return 0;
  CUnicodeString text;
  if (!DecodeWireText(value, size, encoding, &text) || text.IsNull()) return 0;
  if (mode == kRenderDetailed) return target->Append(text.GetString());
  if (mode == kRenderMarkup) return EscapeMarkup(text.GetString(), target) ? 1 : 0;
  return 1;  // plain renderings leave texts out
}

}  // namespace

int FormatUtf16Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                    CUnicodeString* target) noexcept {
  return FormatWireText(value, size, mode, EWireTextEncoding::Utf16, target);
}

int FormatUtf16Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatUtf16Text);
}

int FormatUtf8Text(const std::uint8_t* value, std::uint32_t size, std::int32_t mode,
                   CUnicodeString* target) noexcept {
  return FormatWireText(value, size, mode, EWireTextEncoding::Utf8, target);
}

int FormatUtf8Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatUtf8Text);
}

// The value is never read, whatever it holds.
int FormatPasswordText(const std::uint8_t*, std::uint32_t, std::int32_t, CUnicodeString* target) noexcept {
  if (target == nullptr) return 0;
  return target->Assign(kPasswordText);
}

// Adds its line to the list as it stands rather than replacing it.
int FormatPasswordLines(const std::uint8_t*, std::uint32_t, CTextLineList* target) noexcept {
  if (target == nullptr) return 0;
  CUnicodeString* line = target->AppendLine();
  if (line == nullptr) return 0;
  return line->Assign(kPasswordText);
}

}  // namespace KivRT
