// Random bytes from a cryptographic service provider, and GUIDs.
#pragma once

#include "platform/os.h"

namespace Os {

using HCRYPTPROV = std::uintptr_t;
using HRESULT = LONG;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_INTEL_SEC = 22;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr HRESULT S_OK = 0;

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID layout");

// On POSIX both the default verify context of type PROV_RSA_FULL and the
// provider named "Intel Hardware Cryptographic Service Provider" of type
// PROV_INTEL_SEC give the same source, the kernel's random bytes, so that
// the fallback order of the callers is the same on every target; anything
// else fails with NTE_PROV_TYPE_NOT_DEF or NTE_BAD_KEYSET.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, const WCHAR* container, const WCHAR* providerName,
                          DWORD providerType, DWORD flags) noexcept;
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) noexcept;
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) noexcept;

// A version-4 GUID. On POSIX it comes from /dev/urandom, not from the source
// behind CryptGenRandom, so that it can stand in when that one fails.
HRESULT CoCreateGuid(GUID* guid) noexcept;

}  // namespace Os
