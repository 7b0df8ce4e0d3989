// The platform layer: the only way the layers above reach the operating
// system. Win32 forwards to the real calls; POSIX is our own implementation of
// the behaviour those calls have and the layers above rely on, with Windows
// error numbering. Each area has its own header; this one has the basics and
// includes the rest.
//
// A backend source includes this header before any system header: system
// headers define many of these names as macros, and after them a backend
// refers to the system's spelling.
#pragma once

#include "platform/os_types.h"

namespace Os {

// The thread's last-error value (on POSIX, a per-thread value of our own).
DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;

// The process-wide allocator of strings, byte buffers and socket addresses.
// A failed reallocation keeps the old block. A null block reallocates as a new
// allocation.
void* MemAlloc(std::size_t size) noexcept;
void* MemRealloc(void* block, std::size_t size) noexcept;
void MemFree(void* block) noexcept;

// The non-throwing allocation of objects and list nodes.
void* ObjectAlloc(std::size_t size) noexcept;
void ObjectFree(void* block) noexcept;

// Code-page conversion with MultiByteToWideChar and WideCharToMultiByte
// semantics: a count of -1 means NUL-terminated text and the result counts
// the terminator; an explicit count converts exactly that many units, NULs
// included. A zero output size asks for the size. POSIX supports CP_ACP and
// CP_UTF8 (its ANSI code page is UTF-8).
int MultiByteToWideChar(unsigned codePage, DWORD flags, const char* source, int sourceCount,
                        WCHAR* target, int targetCount) noexcept;
int WideCharToMultiByte(unsigned codePage, DWORD flags, const WCHAR* source, int sourceCount,
                        char* target, int targetCount, const char* defaultChar,
                        BOOL* usedDefaultChar) noexcept;
unsigned GetACP() noexcept;

// Interlocked operations on 32-bit values, full barriers, as Windows has them.
// Compiler atomics on every target; they cannot fail.
namespace Interlocked {
inline LONG Increment(volatile LONG* target) noexcept { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG Decrement(volatile LONG* target) noexcept { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG Exchange(volatile LONG* target, LONG value) noexcept { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
inline LONG ExchangeAdd(volatile LONG* target, LONG value) noexcept { return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST); }
// Returns the initial value; stores the exchange only when it equalled comparand.
inline LONG CompareExchange(volatile LONG* target, LONG exchange, LONG comparand) noexcept {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// A read as the runtime does it: an interlocked add of zero.
inline LONG Read(volatile LONG* target) noexcept { return ExchangeAdd(target, 0); }
}  // namespace Interlocked

}  // namespace Os
