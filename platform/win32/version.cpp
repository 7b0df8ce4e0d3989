// Win32 backend: the operating-system version test, forwarded.
#include "platform/os_version.h"
#include "platform/seam.h"

#include <windows.h>

namespace Os {

static_assert(sizeof(::OSVERSIONINFOEXW) == sizeof(OSVERSIONINFOEXW), "version record");

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) noexcept {
  return ::VerSetConditionMask(conditionMask, typeMask, condition);
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* version, DWORD typeMask, ULONGLONG conditionMask) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::VerifyVersionInfoW)) return Seam::Fail<BOOL>(*f);
  return ::VerifyVersionInfoW(reinterpret_cast<::OSVERSIONINFOEXW*>(version), typeMask, conditionMask);
}
}  // namespace Os
