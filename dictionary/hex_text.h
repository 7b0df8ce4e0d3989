// Hexadecimal renderings of byte strings: one running text, or a dump of a
// count line and lines of 16 bytes with their printable characters.
#pragma once

#include <cstdint>

#include "dictionary/text_line_list.h"
#include "runtime/strings.h"

namespace KivRT {

// Appends "XX" and a separator per byte: a line feed after every 16th byte
// outside markup mode, else a space. Pieces appended before a failure stay.
[[nodiscard]] bool AppendHexString(const std::uint8_t* bytes, std::uint32_t size, std::int32_t mode,
                                   CUnicodeString* target) noexcept;

// Appends the dump's lines to the list.
[[nodiscard]] bool AppendHexDump(const std::uint8_t* bytes, std::uint32_t size, CTextLineList* lines) noexcept;

}  // namespace KivRT
