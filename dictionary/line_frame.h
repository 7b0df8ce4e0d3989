// The frame every line formatter shares: lines are built in a local list and
// swapped into the target only when all of them were written, so a failure
// leaves the target exactly as it was.
#pragma once

#include "dictionary/text_line_list.h"

namespace KivRT {

template <class Fill>
[[nodiscard]] int BuildLines(CTextLineList* target, Fill fill) noexcept {
  if (target == nullptr) return 0;
  CTextLineList lines;
  if (!fill(lines)) return 0;
  lines.Swap(target);
  return 1;
}

// One line rendered by a text formatter in detailed mode.
template <class TextFormatter>
[[nodiscard]] int BuildDetailedLine(const std::uint8_t* value, std::uint32_t size, CTextLineList* target,
                                    TextFormatter formatter) noexcept {
  return BuildLines(target, [&](CTextLineList& lines) {
    CUnicodeString* line = lines.AppendLine();
    return line != nullptr && formatter(value, size, 1, line) != 0;
  });
}

}  // namespace KivRT
