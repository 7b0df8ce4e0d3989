// A reading of a received datagram written from the wire format alone, kept
// apart from the decoder so that the fuzz targets can judge what it makes of
// every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzCheck {

enum class EVerdict { Malformed, Incomplete, Complete };

struct CWireAddress {
  bool present = false;
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

struct CWireReading {
  EVerdict verdict = EVerdict::Malformed;
  std::uint16_t type = 0;
  CWireAddress mapped;
  CWireAddress source;
  CWireAddress changed;
  unsigned errorCode = 0;  // 100 x class + number of the last ERROR-CODE
  std::u16string phrase;   // all of that attribute's phrase bytes, NULs included
};

CWireReading ReadDatagram(const std::uint8_t* bytes, std::size_t size);

// UTF-8 as RFC 3629 has it (no overlong forms, surrogates or values past
// U+10FFFF) into UTF-16; false at the first invalid sequence.
bool Utf8ToUtf16(const std::uint8_t* bytes, std::size_t size, std::u16string* out);

// The phrase as the host reads it back: up to its first NUL.
std::u16string HostPhrase(const std::u16string& phrase);

// Reports a mismatch and stops the process, so that libFuzzer keeps the input.
[[noreturn]] void Mismatch(const char* what, long expected, long actual);

}  // namespace FuzzCheck
