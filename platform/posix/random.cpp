// POSIX backend: the kernel's random source behind the provider calls, and
// version-4 GUIDs from /dev/urandom.
#include "platform/os_random.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace Os {
namespace {

// Context values handed out; they hold no resources.
constexpr HCRYPTPROV kDefaultProvider = 1;
constexpr HCRYPTPROV kNamedProvider = 2;

bool SameText(const WCHAR* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (*a != static_cast<WCHAR>(static_cast<unsigned char>(*b))) return false;
  }
  return *a == 0 && *b == 0;
}

bool IsContext(HCRYPTPROV provider) { return provider == kDefaultProvider || provider == kNamedProvider; }

// The kernel's bytes, fetched a block at a time: a transaction ID costs a
// system call once in sixteen requests. Each thread draws from its own block,
// a byte is handed out once and wiped, and the child of a fork throws its
// copy away, so that parent and child never draw the same bytes.
constexpr std::size_t kPoolSize = 256;
constexpr DWORD kPooledRequest = 64;  // larger requests go to the kernel directly

struct RandomPool {
  BYTE bytes[kPoolSize];
  std::size_t left = 0;  // unread bytes at the end of the block
  unsigned generation = 0;
};
thread_local RandomPool t_pool;

bool FillFromKernel(BYTE* buffer, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t n = getrandom(buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(PosixErrors::FromSystemErrno(n < 0 ? errno : EIO));
      return false;
    }
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FillFromPool(BYTE* buffer, std::size_t length) noexcept {
  RandomPool& pool = t_pool;
  const unsigned generation = PosixKernel::ForkGeneration();
  if (pool.generation != generation) {
    std::memset(pool.bytes, 0, sizeof pool.bytes);
    pool.left = 0;
    pool.generation = generation;
  }
  if (pool.left < length) {
    if (!FillFromKernel(pool.bytes, sizeof pool.bytes)) return false;
    pool.left = sizeof pool.bytes;
  }
  BYTE* taken = pool.bytes + (sizeof pool.bytes - pool.left);
  std::memcpy(buffer, taken, length);
  std::memset(taken, 0, length);
  pool.left -= length;
  return true;
}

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
  if (length == 0) return TRUE_;
  const bool filled = length <= kPooledRequest ? FillFromPool(buffer, length) : FillFromKernel(buffer, length);
  return filled ? TRUE_ : FALSE_;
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
  if (guid == nullptr) return PosixErrors::kResultInvalidArgument;
  BYTE bytes[16];
  const PosixOwned::Fd source(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (source.Get() < 0 || !ReadFully(source.Get(), bytes, sizeof bytes)) return PosixErrors::kResultFailed;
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
