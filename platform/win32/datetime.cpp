// Win32 backend: date, time and GUID text.
#include "platform/os_datetime.h"
#include "platform/seam.h"

#include <windows.h>
#include <objbase.h>

#include <cstring>

namespace Os {

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* systemTime) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::FileTimeToSystemTime)) return Seam::Fail<BOOL>(*f);
  static_assert(sizeof(FILETIME) == sizeof(::FILETIME) && sizeof(SYSTEMTIME) == sizeof(::SYSTEMTIME), "layouts");
  return ::FileTimeToSystemTime(reinterpret_cast<const ::FILETIME*>(time), reinterpret_cast<::SYSTEMTIME*>(systemTime));
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::FileTimeToLocalFileTime)) return Seam::Fail<BOOL>(*f);
  return ::FileTimeToLocalFileTime(reinterpret_cast<const ::FILETIME*>(utc), reinterpret_cast<::FILETIME*>(local));
}

int GetDateFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetDateFormatW)) return Seam::Fail<int>(*f);
  return ::GetDateFormatW(locale, flags, reinterpret_cast<const ::SYSTEMTIME*>(systemTime), format, buffer, size);
}

int GetTimeFormatW(DWORD locale, DWORD flags, const SYSTEMTIME* systemTime, const WCHAR* format, WCHAR* buffer,
                   int size) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetTimeFormatW)) return Seam::Fail<int>(*f);
  return ::GetTimeFormatW(locale, flags, reinterpret_cast<const ::SYSTEMTIME*>(systemTime), format, buffer, size);
}

HRESULT StringFromCLSID(const CLSID& clsid, WCHAR** text) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::StringFromCLSID)) return Seam::Fail<HRESULT>(*f);
  ::CLSID native;
  static_assert(sizeof(native) == sizeof(clsid), "layout");
  std::memcpy(&native, &clsid, sizeof(native));
  return ::StringFromCLSID(native, text);
}

void CoTaskMemFree(void* block) noexcept { ::CoTaskMemFree(block); }

}  // namespace Os
