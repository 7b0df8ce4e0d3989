// IPv4 and IPv6 addresses as numeric text.
#include "dictionary/line_frame.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"
#include "runtime/byte_buffer.h"
#include "runtime/ipv4_address.h"
#include "runtime/socket_address.h"

namespace KivRT {

int FormatIPv4Text(const std::uint8_t* value, std::uint32_t size, std::int32_t, CUnicodeString* target) noexcept {
  std::uint32_t number = 0;
  if (target == nullptr || !ReadUInt32BE(value, size, &number)) return 0;
  const CIPv4AddressEx address(number);
  return target->AssignMultiByte(address.GetText(), -1);
}

int FormatIPv4Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatIPv4Text);
}

int FormatIPv6Text(const std::uint8_t* value, std::uint32_t size, std::int32_t, CUnicodeString* target) noexcept {
  if (target == nullptr) return 0;
  CByteBuffer bytes;
  if (!bytes.Assign(value, size)) return 0;
  CSocketAddress address;
  if (!address.SetIPv6(bytes, 0)) return 0;
  return address.ToWideText(target, nullptr);
}

int FormatIPv6Lines(const std::uint8_t* value, std::uint32_t size, CTextLineList* target) noexcept {
  return BuildDetailedLine(value, size, target, &FormatIPv6Text);
}

}  // namespace KivRT
