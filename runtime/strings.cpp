// CUnicodeString and CAnsiString. Every change reallocates to the exact size
// the new text needs; a failed step leaves the string as it was.
#include "runtime/strings.h"

#include <cstring>

namespace KivRT {
namespace {

const WCHAR kEmptyWide[1] = {0};
const char kEmptyAnsi[1] = {0};

template <class Ch>
std::uint32_t BoundedLength(const Ch* text, std::uint32_t limit) noexcept {
  std::uint32_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

template <class Ch>
std::uint32_t Length(const Ch* text) noexcept {
  std::uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// True when text points into [buffer, buffer + units): the source would move
// or shrink with the reallocation.
template <class Ch>
bool Inside(const Ch* text, const Ch* buffer, std::uint32_t units) noexcept {
  if (buffer == nullptr) return false;
  const auto t = reinterpret_cast<std::uintptr_t>(text);
  const auto b = reinterpret_cast<std::uintptr_t>(buffer);
  return t >= b && t < b + units * sizeof(Ch);
}

// Copies a text that lies inside the string's own block into a fresh block of
// exactly the right size, so the old one can be given back afterwards.
template <class Ch>
Ch* CopyToNewBlock(const Ch* text, std::uint32_t length, std::uint32_t sizeInBytes) noexcept {
  auto* block = static_cast<Ch*>(Os::MemAlloc(sizeInBytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text, length * sizeof(Ch));
  block[length] = 0;
  return block;
}

}  // namespace

// ---- CUnicodeString

CUnicodeString::~CUnicodeString() { Os::MemFree(m_buffer); }

unsigned CUnicodeString::GetCodePage() const noexcept { return Os::GetACP(); }

int CUnicodeString::Allocate(std::uint32_t sizeInBytes) noexcept {
  if (sizeInBytes == 0 || (sizeInBytes & 1) != 0) return 0;
  void* block = Os::MemRealloc(m_buffer, sizeInBytes);
  if (block == nullptr) return 0;
  m_buffer = static_cast<WCHAR*>(block);
  m_size = sizeInBytes;
  return 1;
}

int CUnicodeString::Reserve(std::uint32_t characters) noexcept {
  if (characters > (UINT32_MAX - 2) / 2) return 0;
  if (!Allocate(characters * 2 + 2)) return 0;
  m_buffer[characters] = 0;
  return 1;
}

int CUnicodeString::Assign(const WCHAR* text) noexcept {
  if (text == nullptr) {
    Clear();
    return 1;
  }
  const std::uint32_t length = Length(text);
  if (Inside(text, m_buffer, m_size / 2)) {
    WCHAR* block = CopyToNewBlock(text, length, (length + 1) * 2);
    if (block == nullptr) return 0;
    Os::MemFree(m_buffer);
    m_buffer = block;
    m_size = (length + 1) * 2;
    return 1;
  }
  if (!Reserve(length)) return 0;
  std::memcpy(m_buffer, text, length * sizeof(WCHAR));
  return 1;
}

int CUnicodeString::AssignMultiByte(const char* text, int codePage) noexcept {
  if (text == nullptr) {
    Clear();
    return 1;
  }
  const unsigned page = codePage == -1 ? GetCodePage() : static_cast<unsigned>(codePage);
  const Os::DWORD flags = page == Os::CP_UTF8 ? 0 : Os::MB_PRECOMPOSED;
  const int count = Os::MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
  if (count <= 0) return 0;
  if (!Allocate(static_cast<std::uint32_t>(count) * 2)) return 0;
  if (Os::MultiByteToWideChar(page, flags, text, -1, m_buffer, count) != count) {
    Clear();  // the buffer holds an unknown part of the text
    return 0;
  }
  return 1;
}

int CUnicodeString::Append(const WCHAR* text) noexcept {
  if (text == nullptr) return 1;
  if (m_buffer == nullptr) return Assign(text);
  const std::uint32_t units = m_size / 2;
  const bool inside = Inside(text, m_buffer, units);
  const std::uintptr_t offset = inside ? static_cast<std::uintptr_t>(text - m_buffer) : 0;
  const std::uint32_t old = BoundedLength(m_buffer, units);
  const std::uint32_t added = inside ? BoundedLength(text, static_cast<std::uint32_t>(units - offset)) : Length(text);
  if (added > (UINT32_MAX - 2) / 2 - old) return 0;
  if (!Reserve(old + added)) return 0;
  // Growing keeps the old text, so a source inside it is still at its offset.
  const WCHAR* source = inside ? m_buffer + offset : text;
  std::memcpy(m_buffer + old, source, added * sizeof(WCHAR));
  return 1;
}

void CUnicodeString::Clear() noexcept {
  if (m_buffer == nullptr) return;  // the decoder resets often, mostly empty records
  Os::MemFree(m_buffer);
  m_buffer = nullptr;
  m_size = 0;
}

int CUnicodeString::Swap(CUnicodeString* other) noexcept {
  if (other == nullptr) return 0;
  if (other == this) return 1;
  const std::uint32_t size = m_size;
  WCHAR* buffer = m_buffer;
  m_size = other->m_size;
  m_buffer = other->m_buffer;
  other->m_size = size;
  other->m_buffer = buffer;
  return 1;
}

const WCHAR* CUnicodeString::GetString() const noexcept { return m_buffer != nullptr ? m_buffer : kEmptyWide; }

std::uint32_t CUnicodeString::GetLength() const noexcept {
  // Bounded by the block: a bare Allocate leaves the text unterminated.
  return m_buffer != nullptr ? BoundedLength(m_buffer, m_size / 2) : 0;
}

// ---- CAnsiString

CAnsiString::~CAnsiString() { Os::MemFree(m_buffer); }

unsigned CAnsiString::GetCodePage() const noexcept { return Os::GetACP(); }

int CAnsiString::Allocate(std::uint32_t sizeInBytes) noexcept {
  if (sizeInBytes == 0) return 0;
  void* block = Os::MemRealloc(m_buffer, sizeInBytes);
  if (block == nullptr) return 0;
  m_buffer = static_cast<char*>(block);
  m_size = sizeInBytes;
  return 1;
}

int CAnsiString::Reserve(std::uint32_t bytes) noexcept {
  if (bytes == UINT32_MAX) return 0;
  if (!Allocate(bytes + 1)) return 0;
  m_buffer[bytes] = 0;
  return 1;
}

int CAnsiString::Assign(const char* text) noexcept {
  if (text == nullptr) {
    Clear();
    return 1;
  }
  const std::uint32_t length = Length(text);
  if (Inside(text, m_buffer, m_size)) {
    char* block = CopyToNewBlock(text, length, length + 1);
    if (block == nullptr) return 0;
    Os::MemFree(m_buffer);
    m_buffer = block;
    m_size = length + 1;
    return 1;
  }
  if (!Reserve(length)) return 0;
  std::memcpy(m_buffer, text, length);
  return 1;
}

int CAnsiString::AssignWide(const WCHAR* text) noexcept {
  if (text == nullptr) {
    Clear();
    return 1;
  }
  const unsigned page = GetCodePage();
  const int count = Os::WideCharToMultiByte(page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return 0;
  if (!Reserve(static_cast<std::uint32_t>(count))) return 0;
  if (Os::WideCharToMultiByte(page, 0, text, -1, m_buffer, count, nullptr, nullptr) != count) {
    Clear();  // the buffer holds an unknown part of the text
    return 0;
  }
  return 1;
}

void CAnsiString::Clear() noexcept {
  if (m_buffer == nullptr) return;
  Os::MemFree(m_buffer);
  m_buffer = nullptr;
  m_size = 0;
}

const char* CAnsiString::GetString() const noexcept { return m_buffer != nullptr ? m_buffer : kEmptyAnsi; }

}  // namespace KivRT
