// CUnicodeString and CAnsiString: exactly sized owning text buffers that keep
// their size in bytes. Formatting into them: runtime/format.h.
#pragma once

#include <cstdint>

#include "platform/os.h"

// KIV_WIDE("text"): a wide string literal in the platform's UTF-16 text type
// (wchar_t on Windows, char16_t elsewhere). KIV_ is the macro prefix of the
// runtime support library, whose classes live in the namespace KivRT.
#if defined(_WIN32)
#define KIV_WIDE(text) L##text
#else
#define KIV_WIDE(text) u##text
#endif

namespace KivRT {

using Os::WCHAR;

class CUnicodeString {
 public:
  CUnicodeString() noexcept = default;
  ~CUnicodeString();
  CUnicodeString(const CUnicodeString&) = delete;
  CUnicodeString& operator=(const CUnicodeString&) = delete;

  // Virtual so that a string kept in another code page can say so; both
  // classes here answer the process's ANSI code page.
  virtual unsigned GetCodePage() const noexcept;  // GetACP()

  [[nodiscard]] int Allocate(std::uint32_t sizeInBytes) noexcept;
  [[nodiscard]] int Reserve(std::uint32_t characters) noexcept;
  [[nodiscard]] int Assign(const WCHAR* text) noexcept;
  [[nodiscard]] int AssignMultiByte(const char* text, int codePage = -1) noexcept;
  [[nodiscard]] int Append(const WCHAR* text) noexcept;
  void Clear() noexcept;
  int Swap(CUnicodeString* other) noexcept;  // fails only for a null other

  const WCHAR* GetString() const noexcept;  // never null
  WCHAR* GetBuffer() const noexcept { return m_buffer; }
  bool IsNull() const noexcept { return m_buffer == nullptr; }
  std::uint32_t GetLength() const noexcept;
  std::uint32_t GetSize() const noexcept { return m_size; }

 private:
  std::uint32_t m_size = 0;
  WCHAR* m_buffer = nullptr;
};

class CAnsiString {
 public:
  CAnsiString() noexcept = default;
  ~CAnsiString();
  CAnsiString(const CAnsiString&) = delete;
  CAnsiString& operator=(const CAnsiString&) = delete;

  virtual unsigned GetCodePage() const noexcept;  // GetACP()

  [[nodiscard]] int Allocate(std::uint32_t sizeInBytes) noexcept;
  [[nodiscard]] int Reserve(std::uint32_t bytes) noexcept;
  [[nodiscard]] int Assign(const char* text) noexcept;
  [[nodiscard]] int AssignWide(const WCHAR* text) noexcept;
  void Clear() noexcept;

  const char* GetString() const noexcept;  // never null
  char* GetBuffer() const noexcept { return m_buffer; }
  bool IsNull() const noexcept { return m_buffer == nullptr; }
  std::uint32_t GetSize() const noexcept { return m_size; }

 private:
  std::uint32_t m_size = 0;
  char* m_buffer = nullptr;
};

}  // namespace KivRT
