// POSIX backend: the kernel's random source behind the provider calls, and
// version-4 GUIDs from /dev/urandom.
#include "platform/os_random.h"
#include "platform/posix/errors.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace Os {
namespace {

// Context values handed out; they hold no resources.
constexpr HCRYPTPROV kDefaultProvider = 1;
constexpr HCRYPTPROV kNamedProvider = 2;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

bool SameText(const WCHAR* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (*a != static_cast<WCHAR>(static_cast<unsigned char>(*b))) return false;
  }
  return *a == 0 && *b == 0;
}

bool IsContext(HCRYPTPROV provider) { return provider == kDefaultProvider || provider == kNamedProvider; }

bool ReadFully(int fd, BYTE* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, const WCHAR* container, const WCHAR* providerName,
                          DWORD providerType, DWORD flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptAcquireContextW)) return Seam::Fail<BOOL>(*f);
  if (provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  if (providerName == nullptr && providerType == PROV_RSA_FULL) {
    if (container != nullptr || flags != CRYPT_VERIFYCONTEXT) {  // there are no key containers
      SetLastError(NTE_BAD_KEYSET);
      return FALSE_;
    }
    *provider = kDefaultProvider;
    return TRUE_;
  }
  if (providerName != nullptr && SameText(providerName, "Intel Hardware Cryptographic Service Provider") &&
      providerType == PROV_INTEL_SEC && container == nullptr) {
    *provider = kNamedProvider;
    return TRUE_;
  }
  SetLastError(NTE_PROV_TYPE_NOT_DEF);
  return FALSE_;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptGenRandom)) return Seam::Fail<BOOL>(*f);
  if (!IsContext(provider)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  if (buffer == nullptr && length != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  while (length > 0) {
    const ssize_t n = getrandom(buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(PosixErrors::FromSystemErrno(n < 0 ? errno : EIO));
      return FALSE_;
    }
    buffer += n;
    length -= static_cast<DWORD>(n);
  }
  return TRUE_;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CryptReleaseContext)) return Seam::Fail<BOOL>(*f);
  if (!IsContext(provider) || flags != 0) {
    SetLastError(IsContext(provider) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  return TRUE_;
}

HRESULT CoCreateGuid(GUID* guid) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CoCreateGuid)) return Seam::Fail<HRESULT>(*f);
  if (guid == nullptr) return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
  BYTE bytes[16];
  const PosixOwned::Fd source(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (source.Get() < 0 || !ReadFully(source.Get(), bytes, sizeof bytes)) return E_FAIL;
  bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid->Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return S_OK;
}

}  // namespace Os
