// Win32 backend: kernel objects and waits.
#include "platform/os_sync.h"
#include "platform/seam.h"

#include <windows.h>

namespace Os {

HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const WCHAR* name) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CreateEventW)) return Seam::Fail<HANDLE>(*f);
  return ::CreateEventW(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), manualReset,
                        initialState, name);
}

BOOL SetEvent(HANDLE event) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::SetEvent)) return Seam::Fail<BOOL>(*f);
  return ::SetEvent(event);
}

BOOL ResetEvent(HANDLE event) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ResetEvent)) return Seam::Fail<BOOL>(*f);
  return ::ResetEvent(event);
}

BOOL CloseHandle(HANDLE object) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CloseHandle)) return Seam::Fail<BOOL>(*f);
  return ::CloseHandle(object);
}

HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CreateMutexW)) return Seam::Fail<HANDLE>(*f);
  return ::CreateMutexW(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), initialOwner, name);
}

BOOL ReleaseMutex(HANDLE mutex) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ReleaseMutex)) return Seam::Fail<BOOL>(*f);
  return ::ReleaseMutex(mutex);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForMultipleObjects)) return Seam::Fail<DWORD>(*f);
  return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForSingleObject)) return Seam::Fail<DWORD>(*f);
  return ::WaitForSingleObject(object, milliseconds);
}

void Sleep(DWORD milliseconds) noexcept { ::Sleep(milliseconds); }

}  // namespace Os
