// POSIX backend: the operating-system version test, answered as Windows 10.0
// with no service pack.
#include "platform/os_version.h"
#include "platform/seam.h"

namespace Os {
namespace {

// The version POSIX answers with: Windows 10.0, no service pack.
constexpr DWORD kMajor = 10, kMinor = 0, kServicePackMajor = 0, kServicePackMinor = 0;

unsigned ConditionShift(DWORD typeBit) noexcept {
  unsigned shift = 0;
  while (typeBit > 1) {
    typeBit >>= 1;
    shift += 3;
  }
  return shift;
}

bool Compare(DWORD actual, DWORD wanted, BYTE condition) noexcept {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) noexcept {
  for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
    if (typeMask & bit) {
      const unsigned shift = ConditionShift(bit);
      conditionMask = (conditionMask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition & 7u} << shift);
    }
  }
  return conditionMask;
}

// The version numbers form one ordered value (major, minor, service pack
// major, service pack minor), compared with the condition of the most
// significant part that is asked for, as Windows compares them.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* version, DWORD typeMask, ULONGLONG conditionMask) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::VerifyVersionInfoW)) return Seam::Fail<BOOL>(*f);
  constexpr DWORD kOrdered = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  if (version == nullptr || typeMask == 0 || (typeMask & ~kOrdered) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  const struct {
    DWORD bit, actual, wanted;
  } parts[] = {
      {VER_MAJORVERSION, kMajor, version->dwMajorVersion},
      {VER_MINORVERSION, kMinor, version->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, kServicePackMajor, version->wServicePackMajor},
      {VER_SERVICEPACKMINOR, kServicePackMinor, version->wServicePackMinor},
  };
  BYTE condition = 0;
  int order = 0;  // sign of actual - wanted over the parts asked for
  for (const auto& part : parts) {
    if ((typeMask & part.bit) == 0) continue;
    if (condition == 0) condition = static_cast<BYTE>(conditionMask >> ConditionShift(part.bit) & 7);
    if (order == 0 && part.actual != part.wanted) order = part.actual > part.wanted ? 1 : -1;
  }
  if (Compare(static_cast<DWORD>(order + 1), 1, condition)) return TRUE_;
  SetLastError(ERROR_OLD_WIN_VERSION);
  return FALSE_;
}
}  // namespace Os
