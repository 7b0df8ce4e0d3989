// The bounded formatter and the formatted helpers. Our own, so that the text
// is the same on every target whatever the C library does with `long` or wide
// strings.
#include <type_traits>

#include "runtime/format.h"

namespace KivRT {
namespace {

// Counts every character it is given and stores those that fit in front of
// the terminator's place.
template <class Ch>
struct COutput {
  Ch* buffer;
  std::uint32_t capacity;
  std::uint32_t written = 0;

  void Put(Ch c) noexcept {
    if (written + 1 < capacity) buffer[written] = c;
    if (written != UINT32_MAX) ++written;
  }
};

template <class Ch>
struct CConversion {
  bool left = false;
  bool zero = false;
  std::uint32_t width = 0;
  int precision = -1;  // -1: none
};

template <class Ch>
void Pad(COutput<Ch>& out, Ch fill, std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i < n; ++i) out.Put(fill);
}

// Integer text: sign, precision zeros, digits; then the width.
template <class Ch>
void PutInteger(COutput<Ch>& out, const CConversion<Ch>& conversion, std::uint64_t magnitude, bool negative,
                unsigned base, bool upper) noexcept {
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // Precision 0 with value 0 prints no digit, as printf does.
  if (conversion.precision == 0 && n == 1 && digits[0] == '0') n = 0;
  const std::uint32_t zeros = conversion.precision > n ? static_cast<std::uint32_t>(conversion.precision - n) : 0;
  const std::uint32_t body = static_cast<std::uint32_t>(n) + zeros + (negative ? 1 : 0);
  const std::uint32_t pad = conversion.width > body ? conversion.width - body : 0;
  const bool zeroPad = conversion.zero && !conversion.left && conversion.precision < 0;
  if (!conversion.left && !zeroPad) Pad(out, Ch(' '), pad);
  if (negative) out.Put(Ch('-'));
  if (zeroPad) Pad(out, Ch('0'), pad);
  Pad(out, Ch('0'), zeros);
  while (n > 0) out.Put(static_cast<Ch>(digits[--n]));
  if (conversion.left) Pad(out, Ch(' '), pad);
}

// Text of another width: ASCII passes unchanged; 8-bit text widens byte for
// byte, wide text narrows to '?' outside ASCII.
template <class Ch, class Src>
Ch Convert(Src c) noexcept {
  const auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Src>>(c));
  if (sizeof(Ch) < sizeof(Src) && unit > 0x7F) return Ch('?');
  return static_cast<Ch>(unit);
}

template <class Ch, class Src>
void PutText(COutput<Ch>& out, const CConversion<Ch>& conversion, const Src* text) noexcept {
  static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (text == nullptr) text = kNull;
  std::uint32_t length = 0;
  const std::uint32_t limit = conversion.precision >= 0 ? static_cast<std::uint32_t>(conversion.precision) : UINT32_MAX;
  while (length < limit && text[length] != 0) ++length;
  const std::uint32_t pad = conversion.width > length ? conversion.width - length : 0;
  if (!conversion.left) Pad(out, Ch(' '), pad);
  for (std::uint32_t i = 0; i < length; ++i) out.Put(Convert<Ch>(text[i]));
  if (conversion.left) Pad(out, Ch(' '), pad);
}

template <class Ch>
void PutChar(COutput<Ch>& out, const CConversion<Ch>& conversion, Ch c) noexcept {
  const std::uint32_t pad = conversion.width > 1 ? conversion.width - 1 : 0;
  if (!conversion.left) Pad(out, Ch(' '), pad);
  out.Put(c);
  if (conversion.left) Pad(out, Ch(' '), pad);
}

enum class ESize { Default, Short, Long, LongLong };

// The format's text and each directive's conversion into the output; false
// at a directive this formatter does not know.
template <class Ch>
bool WriteDirectives(COutput<Ch>& out, const Ch* format, std::va_list args) noexcept {
  constexpr bool kWide = sizeof(Ch) == sizeof(WCHAR);
  const Ch* p = format;
  while (*p != 0) {
    if (*p != Ch('%')) {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == Ch('%')) {
      out.Put(*p++);
      continue;
    }
    CConversion<Ch> conversion;
    for (;; ++p) {
      if (*p == Ch('-')) conversion.left = true;
      else if (*p == Ch('0')) conversion.zero = true;
      else break;
    }
    if (*p == Ch('*')) {
      const int w = va_arg(args, int);
      if (w < 0) {
        conversion.left = true;
        conversion.width = 0u - static_cast<std::uint32_t>(w);
      } else {
        conversion.width = static_cast<std::uint32_t>(w);
      }
      ++p;
    } else {
      while (*p >= Ch('0') && *p <= Ch('9')) {
        if (conversion.width > 100000) return false;  // no output can be that wide
        conversion.width = conversion.width * 10 + static_cast<std::uint32_t>(*p++ - Ch('0'));
      }
    }
    if (*p == Ch('.')) {
      ++p;
      if (*p == Ch('*')) {
        const int v = va_arg(args, int);
        conversion.precision = v < 0 ? -1 : v;
        ++p;
      } else {
        conversion.precision = 0;
        while (*p >= Ch('0') && *p <= Ch('9')) {
          if (conversion.precision > 100000) return false;
          conversion.precision = conversion.precision * 10 + static_cast<int>(*p++ - Ch('0'));
        }
      }
    }
    ESize size = ESize::Default;
    if (*p == Ch('h')) {
      size = ESize::Short;
      ++p;
    } else if (*p == Ch('l')) {
      ++p;
      size = ESize::Long;
      if (*p == Ch('l')) {
        size = ESize::LongLong;
        ++p;
      }
    } else if (*p == Ch('I') && p[1] == Ch('6') && p[2] == Ch('4')) {
      size = ESize::LongLong;
      p += 3;
    } else if (*p == Ch('I') && p[1] == Ch('3') && p[2] == Ch('2')) {
      size = ESize::Long;
      p += 3;
    }
    const Ch directive = *p;
    if (directive == 0) return false;
    ++p;
    switch (directive) {
      case Ch('d'):
      case Ch('i'): {
        std::int64_t v;
        if (size == ESize::LongLong) v = va_arg(args, long long);
        else if (size == ESize::Short) v = static_cast<short>(va_arg(args, int));
        else v = va_arg(args, int);  // `l` is 32 bits, as callers pass it
        const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        PutInteger(out, conversion, magnitude, v < 0, 10, false);
        break;
      }
      case Ch('u'):
      case Ch('x'):
      case Ch('X'): {
        std::uint64_t v;
        if (size == ESize::LongLong) v = va_arg(args, unsigned long long);
        else if (size == ESize::Short) v = static_cast<unsigned short>(va_arg(args, unsigned));
        else v = va_arg(args, unsigned);
        PutInteger(out, conversion, v, false, directive == Ch('u') ? 10 : 16, directive == Ch('X'));
        break;
      }
      case Ch('c'):
      case Ch('C'): {
        const int v = va_arg(args, int);
        const bool narrow = size == ESize::Short || (size == ESize::Default && (directive == Ch('c')) != kWide);
        if (narrow) PutChar(out, conversion, Convert<Ch>(static_cast<char>(v)));
        else PutChar(out, conversion, Convert<Ch>(static_cast<WCHAR>(v)));
        break;
      }
      case Ch('s'):
      case Ch('S'): {
        // Without a size, %s is the format's own width and %S the other one.
        bool wide;
        if (size == ESize::Short) wide = false;
        else if (size == ESize::Long) wide = true;
        else wide = (directive == Ch('s')) == kWide;
        if (wide) PutText(out, conversion, va_arg(args, const WCHAR*));
        else PutText(out, conversion, va_arg(args, const char*));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A bad format ends the text where it went wrong, terminated like a
// truncated one.
template <class Ch>
int Format(Ch* buffer, std::uint32_t capacity, const Ch* format, std::va_list args) noexcept {
  if (buffer == nullptr || capacity == 0) return -1;
  COutput<Ch> out{buffer, capacity};
  const bool good = format != nullptr && WriteDirectives(out, format, args);
  if (!good || out.written >= capacity) {
    buffer[out.written < capacity ? out.written : capacity - 1] = 0;
    return -1;
  }
  buffer[out.written] = 0;
  return static_cast<int>(out.written);
}

}  // namespace

int FormatBoundedV(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, std::va_list args) noexcept {
  return Format(buffer, capacity, format, args);
}

int FormatBoundedV(char* buffer, std::uint32_t capacity, const char* format, std::va_list args) noexcept {
  return Format(buffer, capacity, format, args);
}

int FormatBounded(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const int r = Format(buffer, capacity, format, args);
  va_end(args);
  return r;
}

int FormatBounded(char* buffer, std::uint32_t capacity, const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const int r = Format(buffer, capacity, format, args);
  va_end(args);
  return r;
}

int FormatInto(CUnicodeString& target, EFormatInto how, WCHAR* scratch, std::uint32_t capacity,
               const WCHAR* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const int r = Format(scratch, capacity, format, args);
  va_end(args);
  if (r < 0) return 0;
  return how == EFormatInto::Append ? target.Append(scratch) : target.Assign(scratch);
}

int FormatInto(CAnsiString& target, char* scratch, std::uint32_t capacity, const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const int r = Format(scratch, capacity, format, args);
  va_end(args);
  if (r < 0) return 0;
  return target.Assign(scratch);
}

}  // namespace KivRT
