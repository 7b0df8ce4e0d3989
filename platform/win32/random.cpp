// Win32 backend: cryptographic service providers and CoCreateGuid.
#include "platform/os_random.h"
#include "platform/seam.h"

#include <windows.h>
#include <wincrypt.h>
#include <objbase.h>

namespace Os {

static_assert(sizeof(::GUID) == sizeof(GUID), "GUID layout");
static_assert(sizeof(::HCRYPTPROV) == sizeof(HCRYPTPROV), "provider handle");

BOOL CryptAcquireContextW(HCRYPTPROV* provider, const WCHAR* container, const WCHAR* providerName,
                          DWORD providerType, DWORD flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptAcquireContextW)) return Seam::Fail<BOOL>(*f);
  return ::CryptAcquireContextW(reinterpret_cast<::HCRYPTPROV*>(provider), container, providerName,
                                providerType, flags);
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptGenRandom)) return Seam::Fail<BOOL>(*f);
  return ::CryptGenRandom(provider, length, buffer);
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptReleaseContext)) return Seam::Fail<BOOL>(*f);
  return ::CryptReleaseContext(provider, flags);
}

HRESULT CoCreateGuid(GUID* guid) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CoCreateGuid)) return Seam::Fail<HRESULT>(*f);
  return ::CoCreateGuid(reinterpret_cast<::GUID*>(guid));
}

}  // namespace Os
