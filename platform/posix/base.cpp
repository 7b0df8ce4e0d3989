// POSIX backend: last-error value, allocator and code-page conversion.
#include "platform/os.h"
#include "platform/seam.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Os {
namespace {
thread_local DWORD t_lastError = 0;

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8(unsigned codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// Both conversions refuse the same arguments, with the same error.
template <typename From, typename To>
bool ConversionArgumentsOk(unsigned codePage, const From* source, int sourceCount, const To* target,
                           int targetCount) noexcept {
  if (source == nullptr || sourceCount == 0 || sourceCount < -1 || targetCount < 0 ||
      (targetCount > 0 && target == nullptr) || !IsUtf8(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s (n bytes left). Returns the bytes used; an
// invalid sequence yields U+FFFD over its maximal valid prefix (at least one
// byte), as Windows does.
int DecodeUtf8(const unsigned char* s, int n, char32_t& cp, bool& valid) {
  valid = true;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) { cp = b0; return 1; }
  int len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; value = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else { valid = false; cp = kReplacement; return 1; }
  for (int i = 1; i < len; ++i) {
    if (i >= n || s[i] < lo || s[i] > hi) { valid = false; cp = kReplacement; return i; }
    value = (value << 6) | (s[i] & 0x3F);
    lo = 0x80; hi = 0xBF;
  }
  cp = value;
  return len;
}

// End of the run of ASCII bytes from i, eight bytes at a time while they last.
int AsciiRunEnd(const unsigned char* s, int i, int n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::uint64_t word; n - i >= 8; i += 8) {
    std::memcpy(&word, s + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Copies a run of ASCII units into the target after what it holds; what fits
// is written even when the whole run does not, and then the call fails.
template <typename From, typename To>
bool CopyRun(const From* from, int length, To* target, int targetCount, int& produced) {
  const int room = targetCount - produced;
  const int fits = length < room ? length : room;
  for (int k = 0; k < fits; ++k) target[produced + k] = static_cast<To>(from[k]);
  produced += fits;
  if (fits == length) return true;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return false;
}

}  // namespace

DWORD GetLastError() noexcept {
  Seam::Count(Seam::Tally::LastErrorRead);
  return t_lastError;
}

void SetLastError(DWORD error) noexcept {
  Seam::Count(Seam::Tally::LastErrorWrite);
  t_lastError = error;
}

void* MemAlloc(std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MemAlloc)) return Seam::Fail<void*>(*f);
  return std::malloc(size == 0 ? 1 : size);
}

void* MemRealloc(void* block, std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MemRealloc)) return Seam::Fail<void*>(*f);
  return std::realloc(block, size == 0 ? 1 : size);
}

void MemFree(void* block) noexcept { std::free(block); }

void* ObjectAlloc(std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ObjectAlloc)) return Seam::Fail<void*>(*f);
  return std::malloc(size == 0 ? 1 : size);
}

void ObjectFree(void* block) noexcept { std::free(block); }

unsigned GetACP() noexcept { return CP_UTF8; }

int MultiByteToWideChar(unsigned codePage, DWORD flags, const char* source, int sourceCount,
                        WCHAR* target, int targetCount) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MultiByteToWideChar)) return Seam::Fail<int>(*f);
  if (!ConversionArgumentsOk(codePage, source, sourceCount, target, targetCount)) return 0;
  // As on Windows, UTF-8 refuses MB_PRECOMPOSED; the ANSI code page takes it
  // (precomposed is what UTF-8 text already is).
  const DWORD allowed = MB_ERR_INVALID_CHARS | (codePage == CP_ACP ? MB_PRECOMPOSED : 0);
  if ((flags & ~allowed) != 0) { SetLastError(ERROR_INVALID_FLAGS); return 0; }
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  const bool terminated = sourceCount == -1;
  int n = sourceCount;
  if (terminated) n = static_cast<int>(std::strlen(source)) + 1;  // the terminator is converted too
  int produced = 0;
  auto put = [&](char16_t unit) {
    if (targetCount > 0) {
      if (produced >= targetCount) return false;
      target[produced] = static_cast<WCHAR>(unit);
    }
    ++produced;
    return true;
  };
  for (int i = 0; i < n;) {
    // Server phrases and host names are mostly ASCII: a run of one unit per
    // byte is counted and copied in one go.
    const int run = AsciiRunEnd(s, i, n);
    if (run > i) {
      if (targetCount > 0 && !CopyRun(s + i, run - i, target, targetCount, produced)) return 0;
      if (targetCount == 0) produced += run - i;
      i = run;
      continue;
    }
    char32_t cp;
    bool valid;
    i += DecodeUtf8(s + i, n - i, cp, valid);
    if (!valid && (flags & MB_ERR_INVALID_CHARS)) { SetLastError(ERROR_NO_UNICODE_TRANSLATION); return 0; }
    bool ok;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      ok = put(static_cast<char16_t>(0xD800 + (cp >> 10))) && put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      ok = put(static_cast<char16_t>(cp));
    }
    if (!ok) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return 0; }
  }
  return produced;
}

int WideCharToMultiByte(unsigned codePage, DWORD flags, const WCHAR* source, int sourceCount,
                        char* target, int targetCount, const char* defaultChar,
                        BOOL* usedDefaultChar) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WideCharToMultiByte)) return Seam::Fail<int>(*f);
  if (!ConversionArgumentsOk(codePage, source, sourceCount, target, targetCount)) return 0;
  // UTF-8 takes neither a default character nor flags other than this one.
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0 || defaultChar != nullptr || usedDefaultChar != nullptr) {
    SetLastError(defaultChar || usedDefaultChar ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
    return 0;
  }
  int n = sourceCount;
  if (n == -1) {
    n = 0;
    while (source[n] != 0) ++n;
    ++n;
  }
  int produced = 0;
  for (int i = 0; i < n;) {
    int run = i;
    while (run < n && static_cast<char16_t>(source[run]) < 0x80) ++run;
    if (run > i) {
      if (targetCount > 0 && !CopyRun(source + i, run - i, target, targetCount, produced)) return 0;
      if (targetCount == 0) produced += run - i;
      i = run;
      continue;
    }
    char32_t cp = static_cast<char16_t>(source[i++]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i < n && static_cast<char16_t>(source[i]) >= 0xDC00 &&
        static_cast<char16_t>(source[i]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(source[i++]) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) { SetLastError(ERROR_NO_UNICODE_TRANSLATION); return 0; }
      cp = kReplacement;
    }
    unsigned char bytes[4];
    int len;
    if (cp < 0x80) { bytes[0] = static_cast<unsigned char>(cp); len = 1; }
    else if (cp < 0x800) { bytes[0] = 0xC0 | (cp >> 6); bytes[1] = 0x80 | (cp & 0x3F); len = 2; }
    else if (cp < 0x10000) {
      bytes[0] = 0xE0 | (cp >> 12); bytes[1] = 0x80 | ((cp >> 6) & 0x3F); bytes[2] = 0x80 | (cp & 0x3F); len = 3;
    } else {
      bytes[0] = 0xF0 | (cp >> 18); bytes[1] = 0x80 | ((cp >> 12) & 0x3F);
      bytes[2] = 0x80 | ((cp >> 6) & 0x3F); bytes[3] = 0x80 | (cp & 0x3F); len = 4;
    }
    if (targetCount > 0) {
      if (produced + len > targetCount) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return 0; }
      for (int k = 0; k < len; ++k) target[produced + k] = static_cast<char>(bytes[k]);
    }
    produced += len;
  }
  return produced;
}

}  // namespace Os
