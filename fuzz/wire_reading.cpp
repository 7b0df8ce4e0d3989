/*
 * Reads a datagram byte by byte and reaches a verdict of its own for the fuzz targets to compare
 * with the library's. ReadDatagram checks the header, then walks the attributes in order, passing
 * an error answer's phrase bytes through Utf8ToUtf16. HostPhrase cuts the phrase for the
 * comparison, and Mismatch ends the process at a difference. No state is kept between calls.
 */
#include "wire_reading.h"

#include <cstdio>
#include <cstdlib>

namespace FuzzCheck {
namespace {

unsigned Big16(const std::uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

std::uint32_t Big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

enum EAttribute : unsigned {
  kMappedAddress = 0x0001,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
  kErrorCode = 0x0009,
};

// Attributes the walk steps over by their length alone, value unread; the four in EAttribute are
// handled before this is asked.
bool Understood(unsigned type) {
  switch (type) {
    case 0x0002: case 0x0003: case 0x0006: case 0x0007: case 0x0008: case 0x000A: case 0x000B:
      return true;
    default:
      return type >= 0x8000;
  }
}

}  // namespace

bool Utf8ToUtf16(const std::uint8_t* bytes, std::size_t size, std::u16string* out) {
  out->clear();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    std::size_t length;
    char32_t value;
    char32_t smallest;
    if (lead < 0x80) {
      length = 1, value = lead, smallest = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read; i < size keeps the subtraction from wrapping.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, below the 0x80 a two-byte form must reach, so it is refused.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    if (value >= 0x10000) {
      // U+1F600 leaves 0xF600 here: 0x3D on top gives D83D, 0x200 below gives DE00.
      out->push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return true;
}

CWireReading ReadDatagram(const std::uint8_t* bytes, std::size_t size) {
  CWireReading reading;  // malformed until shown otherwise
  if (size < 20 || size != 20 + Big16(bytes + 2)) return reading;
  const unsigned type = Big16(bytes);
  if (type != 0x0101 && type != 0x0111) return reading;
  reading.type = static_cast<std::uint16_t>(type);
  const bool response = type == 0x0101;
  // Findings gather in result, while reading stays malformed with just the type set; returning
  // reading drops whatever was gathered.
  CWireReading result = reading;
  for (std::size_t at = 20; at < size;) {
    if (size - at < 4) return reading;
    const unsigned attribute = Big16(bytes + at);
    const std::size_t length = Big16(bytes + at + 2);
    if (size - at - 4 < length) return reading;
    const std::uint8_t* value = bytes + at + 4;
    if (attribute == kMappedAddress || attribute == kSourceAddress || attribute == kChangedAddress) {
      CWireAddress& target = attribute == kMappedAddress   ? result.mapped
                             : attribute == kSourceAddress ? result.source
                                                           : result.changed;
      // The length is tested before value is read. A repeated address attribute is malformed, as
      // is one in an error answer.
      if (!response || length != 8 || value[1] != 1 || target.present) return reading;
      target = {true, Big32(value + 4), static_cast<std::uint16_t>(Big16(value + 2))};
    } else if (attribute == kErrorCode) {
      if (response || length < 4) return reading;
      const unsigned errorClass = value[2] & 0x07;
      if (errorClass < 1 || errorClass > 6 || value[3] > 99) return reading;
      // Class 4 with number 20 gives 420. The range is 100 to 699, so 0 can mean below that no
      // error code was seen.
      result.errorCode = errorClass * 100 + value[3];
      if (!Utf8ToUtf16(value + 4, length - 4, &result.phrase)) return reading;
    } else if (!Understood(attribute)) {
      result.verdict = EVerdict::Incomplete;  // nothing after it is looked at
      return result;
    }
    // No padding is skipped: a length of 9 puts the next attribute 13 bytes on.
    at += 4 + length;
  }
  const bool complete = response ? result.mapped.present : result.errorCode != 0;
  result.verdict = complete ? EVerdict::Complete : EVerdict::Incomplete;
  return result;
}

// Without a NUL, find gives npos and substr keeps the whole phrase.
std::u16string HostPhrase(const std::u16string& phrase) { return phrase.substr(0, phrase.find(u'\0')); }

void Mismatch(const char* what, long expected, long actual) {
  std::fprintf(stderr, "mismatch: %s: expected %ld, got %ld\n", what, expected, actual);
  std::abort();
}

}  // namespace FuzzCheck
