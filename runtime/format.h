// Bounded formatting of our own, identical on every target, and the helpers
// that format straight into an owning string.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/strings.h"

namespace KivRT {

// Directives: %% %c %C %d %i %u %x %X %s %S with flags '-' '0', width and
// precision (digits or *), and the size prefixes h, l and I32 (32 bits, as on
// Windows: %lu takes a 32-bit value), ll and I64 (64 bits). In wide formats
// %s and %ls are wide strings and %hs is 8-bit; in 8-bit formats %s and %hs
// are 8-bit and %ls is wide. 8-bit text widens byte for byte; wide text
// narrows to '?' outside ASCII. Returns the characters written without the
// terminator, or -1 when the text needs capacity or more characters (the
// buffer then holds a terminated, truncated text) or the format is bad.
int FormatBoundedV(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, std::va_list args) noexcept;
int FormatBoundedV(char* buffer, std::uint32_t capacity, const char* format, std::va_list args) noexcept;
int FormatBounded(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, ...) noexcept;
int FormatBounded(char* buffer, std::uint32_t capacity, const char* format, ...) noexcept;

// Formats into the caller's scratch buffer of capacity characters (terminator
// included), then appends the text to the target or assigns it. Output that
// does not fit, a bad or null format and a failed allocation return 0 and
// leave the target unchanged. The 8-bit string can only be assigned.
enum class EFormatInto { Append, Assign };
int FormatInto(CUnicodeString& target, EFormatInto how, WCHAR* scratch, std::uint32_t capacity,
               const WCHAR* format, ...) noexcept;
int FormatInto(CAnsiString& target, char* scratch, std::uint32_t capacity, const char* format, ...) noexcept;

// The same with a scratch buffer of Capacity characters on the stack.
template <std::uint32_t Capacity, class... Args>
int AppendFormat(CUnicodeString& target, const WCHAR* format, Args... args) noexcept {
  static_assert(Capacity > 0, "the terminator needs room");
  WCHAR scratch[Capacity];
  return FormatInto(target, EFormatInto::Append, scratch, Capacity, format, args...);
}

template <std::uint32_t Capacity, class... Args>
int AssignFormat(CUnicodeString& target, const WCHAR* format, Args... args) noexcept {
  static_assert(Capacity > 0, "the terminator needs room");
  WCHAR scratch[Capacity];
  return FormatInto(target, EFormatInto::Assign, scratch, Capacity, format, args...);
}

template <std::uint32_t Capacity, class... Args>
int AssignFormat(CAnsiString& target, const char* format, Args... args) noexcept {
  static_assert(Capacity > 0, "the terminator needs room");
  char scratch[Capacity];
  return FormatInto(target, scratch, Capacity, format, args...);
}

}  // namespace KivRT
