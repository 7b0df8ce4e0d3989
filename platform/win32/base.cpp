// Win32 backend: last-error value, allocator and code-page conversion.
#include "platform/os.h"
#include "platform/seam.h"

#include <windows.h>

namespace Os {

DWORD GetLastError() noexcept { return ::GetLastError(); }
void SetLastError(DWORD error) noexcept { ::SetLastError(error); }

void* MemAlloc(std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MemAlloc)) return Seam::Fail<void*>(*f);
  return ::HeapAlloc(::GetProcessHeap(), 0, size);
}

void* MemRealloc(void* block, std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MemRealloc)) return Seam::Fail<void*>(*f);
  if (block == nullptr) return ::HeapAlloc(::GetProcessHeap(), 0, size);
  return ::HeapReAlloc(::GetProcessHeap(), 0, block, size);
}

void MemFree(void* block) noexcept {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

void* ObjectAlloc(std::size_t size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ObjectAlloc)) return Seam::Fail<void*>(*f);
  return ::HeapAlloc(::GetProcessHeap(), 0, size == 0 ? 1 : size);
}

void ObjectFree(void* block) noexcept {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

unsigned GetACP() noexcept { return ::GetACP(); }

int MultiByteToWideChar(unsigned codePage, DWORD flags, const char* source, int sourceCount,
                        WCHAR* target, int targetCount) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::MultiByteToWideChar)) return Seam::Fail<int>(*f);
  return ::MultiByteToWideChar(codePage, flags, source, sourceCount, target, targetCount);
}

int WideCharToMultiByte(unsigned codePage, DWORD flags, const WCHAR* source, int sourceCount,
                        char* target, int targetCount, const char* defaultChar,
                        BOOL* usedDefaultChar) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WideCharToMultiByte)) return Seam::Fail<int>(*f);
  ::BOOL used = FALSE;
  const int r = ::WideCharToMultiByte(codePage, flags, source, sourceCount, target, targetCount,
                                      defaultChar, usedDefaultChar ? &used : nullptr);
  if (usedDefaultChar) *usedDefaultChar = used;
  return r;
}

}  // namespace Os
