#include "dictionary/markup_escape.h"

#include <cstdint>

#include "runtime/format.h"

namespace KivRT {
namespace {

struct CEscapeKey {
  const WCHAR* m_key;
  std::uint32_t m_keyLength;
  const WCHAR* m_replacement;
  std::uint32_t m_replacementLength;
};

// Tested in this order: the reference prefix must win over the bare ampersand.
const CEscapeKey kKeys[] = {
    {KIV_WIDE("&#x"), 3, KIV_WIDE("&#x"), 3},
    {KIV_WIDE("&"), 1, KIV_WIDE("&amp;"), 5},
    {KIV_WIDE("<"), 1, KIV_WIDE("&lt;"), 4},
    {KIV_WIDE(">"), 1, KIV_WIDE("&gt;"), 4},
    {KIV_WIDE("\""), 1, KIV_WIDE("&quot;"), 6},
    {KIV_WIDE("'"), 1, KIV_WIDE("&apos;"), 6},
};

constexpr std::uint32_t kReferenceLength = 6;  // "&#x%02X;"
constexpr std::uint32_t kReferenceBuffer = 32;

const CEscapeKey* MatchKey(const WCHAR* at) noexcept {
  for (const CEscapeKey& key : kKeys) {
    std::uint32_t i = 0;
    while (i < key.m_keyLength && at[i] == key.m_key[i]) ++i;
    if (i == key.m_keyLength) return &key;
  }
  return nullptr;
}

// Copies a token of length characters and terminates; fails unless the room
// left, terminator included, exceeds the token.
bool CopyToken(WCHAR*& out, std::uint32_t& room, const WCHAR* token, std::uint32_t length) noexcept {
  if (room <= length) return false;
  for (std::uint32_t i = 0; i < length; ++i) out[i] = token[i];
  out += length;
  room -= length;
  *out = 0;
  return true;
}

}  // namespace

bool EscapeMarkup(const WCHAR* source, CUnicodeString* target) noexcept {
  if (source == nullptr || target == nullptr) return false;

  std::uint32_t needed = 0;
  for (const WCHAR* at = source; *at != 0;) {
    if (const CEscapeKey* key = MatchKey(at)) {
      needed += key->m_replacementLength;
      at += key->m_keyLength;
    } else {
      needed += static_cast<std::uint16_t>(*at) < 0x20 ? kReferenceLength : 1;
      ++at;
    }
  }
  if (!target->Reserve(needed)) return false;

  WCHAR* out = target->GetBuffer();
  std::uint32_t room = needed + 1;
  for (const WCHAR* at = source; *at != 0;) {
    if (const CEscapeKey* key = MatchKey(at)) {
      if (!CopyToken(out, room, key->m_replacement, key->m_replacementLength)) return false;
      at += key->m_keyLength;
      continue;
    }
    const unsigned code = static_cast<std::uint16_t>(*at);
    if (code < 0x20) {
      WCHAR reference[kReferenceBuffer];
      const int length = FormatBounded(reference, kReferenceBuffer, KIV_WIDE("&#x%02X;"), code);
      if (length < 0 || !CopyToken(out, room, reference, static_cast<std::uint32_t>(length))) return false;
    } else if (!CopyToken(out, room, at, 1)) {
      return false;
    }
    ++at;
  }
  return true;
}

}  // namespace KivRT
