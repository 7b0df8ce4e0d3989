// Escaping of text for XML-like markup. An existing hexadecimal character
// reference ("&#x...") passes unchanged; control characters become
// references of their own.
#pragma once

#include "runtime/strings.h"

namespace KivRT {

// Replaces the target's text with the escaped source. Sizes the target once
// by counting first; a failure after that leaves the reserved, possibly
// partial text.
[[nodiscard]] bool EscapeMarkup(const Os::WCHAR* source, CUnicodeString* target) noexcept;

}  // namespace KivRT
