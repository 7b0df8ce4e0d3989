// POSIX backend: the kernel's random bytes behind the provider calls, and
// version-4 GUIDs from /dev/urandom.
#include "platform/os_random.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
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

// The kernel's bytes, for the caches and for the large requests.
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

// The small requests (a transaction ID is 16 bytes) are served from a cache
// of kernel bytes of each thread's own, so that fifteen IDs in sixteen cost
// no system call and take no lock. Each byte is handed out once and wiped as
// it goes, so that the cache never tells a byte already handed out. No
// generator of our own stretches the kernel's bytes; glibc's arc4random_buf
// would not save the system call (it calls getrandom each time) and ends the
// process when the kernel refuses, where a refused draw must fail the call.
// The caches are listed, so that the child of a fork wipes every copy it
// inherited (parent and child never hand out the same bytes; a child made by
// a raw clone system call runs no fork handlers and is not covered), and an
// unload and each thread's exit hook wipe theirs.
constexpr DWORD kCachedRequest = 64;  // larger requests go to the kernel directly
constexpr std::size_t kCacheBytes = 256;

// Trivially destructible, so that it does not keep the library loaded.
struct Cache {
  BYTE bytes[kCacheBytes];
  std::size_t left;  // unread bytes at the end of bytes
  bool listed;
  bool retired;      // the thread's exit hook has run: the kernel serves it
  Cache* prev;
  Cache* next;
};
thread_local Cache t_cache;

pthread_mutex_t g_cachesLock = PTHREAD_MUTEX_INITIALIZER;
Cache* g_caches = nullptr;

void Wipe(Cache& c) noexcept {
  explicit_bzero(c.bytes, sizeof c.bytes);
  c.left = 0;
}

// With g_cachesLock held.
void Unlist(Cache& c) noexcept {
  if (!c.listed) return;
  if (c.prev != nullptr) {
    c.prev->next = c.next;
  } else {
    g_caches = c.next;
  }
  if (c.next != nullptr) c.next->prev = c.prev;
  c.prev = c.next = nullptr;
  c.listed = false;
}

void WipeListedLocked() noexcept {
  while (Cache* c = g_caches) {
    Wipe(*c);
    Unlist(*c);
  }
}

void BeforeFork() { pthread_mutex_lock(&g_cachesLock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_cachesLock); }
void AfterForkInChild() {
  WipeListedLocked();
  pthread_mutex_unlock(&g_cachesLock);
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

struct CacheRelease {
  ~CacheRelease() {
    PosixKernel::Guard lock(g_cachesLock);
    WipeListedLocked();
  }
} g_cacheRelease;

void List(Cache& c) noexcept {
  PosixKernel::HookThreadExit();
  PosixKernel::Guard lock(g_cachesLock);
  c.prev = nullptr;
  c.next = g_caches;
  if (g_caches != nullptr) g_caches->prev = &c;
  g_caches = &c;
  c.listed = true;
}

// A request that the rest of the cache cannot serve whole takes a full cache
// of new bytes over the rest, so that a refused refill hands out nothing and
// leaves the cache empty.
bool FillFromCache(BYTE* buffer, std::size_t length) noexcept {
  Cache& c = t_cache;
  // After the exit hook a listed cache would outlive its thread.
  if (c.retired) return FillFromKernel(buffer, length);
  if (c.left < length) {
    // Listed before it holds a byte, so that no fork finds it filled but unlisted.
    if (!c.listed) List(c);
    if (!FillFromKernel(c.bytes, sizeof c.bytes)) {
      Wipe(c);
      return false;
    }
    c.left = sizeof c.bytes;
  }
  BYTE* taken = c.bytes + (sizeof c.bytes - c.left);
  std::memcpy(buffer, taken, length);
  explicit_bzero(taken, length);
  c.left -= length;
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

void PosixKernel::ForgetThreadRandom() noexcept {
  Cache& c = t_cache;
  c.retired = true;
  if (!c.listed) return;
  PosixKernel::Guard lock(g_cachesLock);
  Wipe(c);
  Unlist(c);
}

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
  const bool filled = length <= kCachedRequest ? FillFromCache(buffer, length) : FillFromKernel(buffer, length);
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
