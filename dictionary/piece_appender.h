// Appending many small pieces to one text without a copy of the whole text
// per piece.
#pragma once

#include <cstdint>

#include "runtime/strings.h"

namespace KivRT {

// Appends pieces 0 .. count-1 to the target. measure(i) gives piece i's
// length (negative: the piece cannot be made) and write(i, out) writes it at
// out and returns the end. The target grows in steps that double, so each
// character is copied a bounded number of times; and a failure still keeps
// every piece before it, as one append per piece would.
template <class Measure, class Write>
[[nodiscard]] bool AppendPieces(CUnicodeString& target, std::uint32_t count, Measure measure, Write write) noexcept {
  constexpr std::uint32_t kFirstStep = 16;
  std::uint32_t done = 0;
  while (done < count) {
    const std::uint32_t step = done < kFirstStep ? kFirstStep : done;
    std::uint32_t end = count - done < step ? count : done + step;
    std::uint64_t added = 0;
    bool made = true;
    for (std::uint32_t i = done; i < end; ++i) {
      const int length = measure(i);
      if (length < 0) {
        end = i;
        made = false;
        break;
      }
      added += static_cast<std::uint32_t>(length);
    }
    const std::uint32_t old = target.GetLength();
    if (old + added > UINT32_MAX || !target.Reserve(static_cast<std::uint32_t>(old + added))) return false;
    WCHAR* out = target.GetBuffer() + old;
    for (std::uint32_t i = done; i < end; ++i) out = write(i, out);
    if (!made) return false;
    done = end;
  }
  return true;
}

}  // namespace KivRT
