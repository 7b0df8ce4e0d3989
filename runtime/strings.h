// CUnicodeString and CAnsiString: exactly sized owning text buffers that keep
// their size in bytes, and the bounded formatted helpers.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/os.h"

// Wide string literal in the platform's UTF-16 type.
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

// Bounded formatting of our own, identical on every target. Directives:
// %% %c %C %d %i %u %x %X %s %S with flags '-' '0', width and precision
// (digits or *), and the size prefixes h, l and I32 (32 bits, as on Windows:
// %lu takes a 32-bit value), ll and I64 (64 bits). In wide formats %s and %ls
// are wide strings and %hs is 8-bit; in 8-bit formats %s and %hs are 8-bit and
// %ls is wide. 8-bit text widens byte for byte; wide text narrows to '?'
// outside ASCII. Returns the characters written without the terminator, or -1
// when the text needs capacity or more characters (the buffer then holds a
// terminated, truncated text) or the format is bad.
int FormatBoundedV(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, std::va_list args) noexcept;
int FormatBoundedV(char* buffer, std::uint32_t capacity, const char* format, std::va_list args) noexcept;
int FormatBounded(WCHAR* buffer, std::uint32_t capacity, const WCHAR* format, ...) noexcept;
int FormatBounded(char* buffer, std::uint32_t capacity, const char* format, ...) noexcept;

// The formatted helpers: format into a stack buffer of Capacity characters
// (terminator included) and append or assign; output that does not fit fails
// and leaves the target unchanged. The capacities in use are listed where
// each helper is instantiated (format.cpp).
template <std::uint32_t Capacity>
int AppendFormat(CUnicodeString& target, const WCHAR* format, ...) noexcept;
template <std::uint32_t Capacity>
int AssignFormat(CUnicodeString& target, const WCHAR* format, ...) noexcept;
template <std::uint32_t Capacity>
int AssignFormat(CAnsiString& target, const char* format, ...) noexcept;

}  // namespace KivRT
