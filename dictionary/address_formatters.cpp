// IPv4 and IPv6 addresses as numeric text.
#include "dictionary/line_frame.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"

namespace KivRT {
namespace {

// Dotted text of a host-order address, "0.0.0.0" for address 0.
bool GetDottedText(std::uint32_t address, char (&text)[16]) noexcept {
  return FormatBounded(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF) > 0;
}

}  // namespace

int FormatIPv4Text(const std::uint8_t* value, std::uint32_t size, std::int32_t, CUnicodeString* target) noexcept {
  std::uint32_t address = 0;
  if (target == nullptr || !ReadUInt32BE(value, size, &address)) return 0;
  char text[16];
  if (!GetDottedText(address, text)) return 0;
  return target->AssignMultiByte(text, -1);
}

int FormatIPv4Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatIPv4Text);
}

int FormatIPv6Text(const std::uint8_t* value, std::uint32_t size, std::int32_t, CUnicodeString* target) noexcept {
  return 0;
}

int FormatIPv6Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatIPv6Text);
}

}  // namespace KivRT
