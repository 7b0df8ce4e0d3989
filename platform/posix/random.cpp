// POSIX backend: random bytes behind the provider calls, seeded from the
// kernel, and version-4 GUIDs from /dev/urandom.
#include "platform/os_random.h"
#include "platform/posix/chacha20.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/posix/owned.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstdint>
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

// The kernel's bytes, for seeds and for the large requests.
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

// The small requests (a transaction ID is 16 bytes) are served by a generator
// of each thread's own, so that they make no system call and take no lock:
// ChaCha20 in the fast-key-erasure construction. A refill turns the key into
// four blocks of key stream; the first 32 bytes become the next key and the
// rest is handed out, each byte once and wiped as it goes, so that the state
// never tells a byte already handed out. The key comes from the kernel when
// the thread first asks and again after each MiB handed out.
// The generators are listed, so that the child of a fork wipes every copy it
// inherited (parent and child never hand out the same bytes; a child made by
// a raw clone system call runs no fork handlers and is not covered), and an
// unload and each thread's exit hook wipe theirs.
constexpr DWORD kGeneratedRequest = 64;  // larger requests go to the kernel directly
constexpr unsigned kRefillBlocks = 4;
constexpr std::size_t kKeyBytes = 4 * PosixRandom::kChaChaKeyWords;
constexpr std::size_t kStreamBytes = kRefillBlocks * PosixRandom::kChaChaBlockBytes - kKeyBytes;
constexpr std::uint64_t kReseedAfter = std::uint64_t{1} << 20;

// Trivially destructible, so that it does not keep the library loaded.
struct Generator {
  std::uint32_t key[PosixRandom::kChaChaKeyWords];
  BYTE stream[kStreamBytes];
  std::size_t left;           // unread bytes at the end of stream
  std::uint64_t handedOut;    // since the key came from the kernel
  bool seeded;
  bool listed;
  bool retired;               // the thread's exit hook has run: the kernel serves it
  Generator* prev;
  Generator* next;
};
thread_local Generator t_generator;

pthread_mutex_t g_generatorsLock = PTHREAD_MUTEX_INITIALIZER;
Generator* g_generators = nullptr;

void Wipe(Generator& g) noexcept {
  explicit_bzero(g.key, sizeof g.key);
  explicit_bzero(g.stream, sizeof g.stream);
  g.left = 0;
  g.handedOut = 0;
  g.seeded = false;
}

// With g_generatorsLock held.
void Unlist(Generator& g) noexcept {
  if (!g.listed) return;
  if (g.prev != nullptr) {
    g.prev->next = g.next;
  } else {
    g_generators = g.next;
  }
  if (g.next != nullptr) g.next->prev = g.prev;
  g.prev = g.next = nullptr;
  g.listed = false;
}

void WipeListedLocked() noexcept {
  while (Generator* g = g_generators) {
    Wipe(*g);
    Unlist(*g);
  }
}

void BeforeFork() { pthread_mutex_lock(&g_generatorsLock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_generatorsLock); }
void AfterForkInChild() {
  WipeListedLocked();
  pthread_mutex_unlock(&g_generatorsLock);
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

struct GeneratorRelease {
  ~GeneratorRelease() {
    PosixKernel::Guard lock(g_generatorsLock);
    WipeListedLocked();
  }
} g_generatorRelease;

void LoadKey(std::uint32_t (&key)[PosixRandom::kChaChaKeyWords], const BYTE* bytes) noexcept {
  for (unsigned i = 0; i < PosixRandom::kChaChaKeyWords; ++i, bytes += 4) {
    key[i] = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
}

// A new key from the kernel; on failure the generator is left wiped, so that
// nothing is handed out until a seed succeeds.
bool Seed(Generator& g) noexcept {
  BYTE seed[kKeyBytes];
  const bool filled = FillFromKernel(seed, sizeof seed);
  if (filled) {
    LoadKey(g.key, seed);
    explicit_bzero(g.stream, sizeof g.stream);
    g.left = 0;
    g.handedOut = 0;
    g.seeded = true;
  } else {
    Wipe(g);
  }
  explicit_bzero(seed, sizeof seed);
  if (filled && !g.listed) {
    PosixKernel::HookThreadExit();
    PosixKernel::Guard lock(g_generatorsLock);
    g.prev = nullptr;
    g.next = g_generators;
    if (g_generators != nullptr) g_generators->prev = &g;
    g_generators = &g;
    g.listed = true;
  }
  return filled;
}

void Refill(Generator& g) noexcept {
  static constexpr std::uint32_t kNonce[PosixRandom::kChaChaNonceWords] = {};
  BYTE blocks[kRefillBlocks][PosixRandom::kChaChaBlockBytes];
  for (unsigned i = 0; i < kRefillBlocks; ++i) PosixRandom::ChaCha20Block(g.key, i, kNonce, blocks[i]);
  const BYTE* bytes = &blocks[0][0];
  LoadKey(g.key, bytes);
  std::memcpy(g.stream, bytes + kKeyBytes, kStreamBytes);
  g.left = kStreamBytes;
  explicit_bzero(blocks, sizeof blocks);
}

bool FillFromGenerator(BYTE* buffer, std::size_t length) noexcept {
  Generator& g = t_generator;
  // After the exit hook a listed state would outlive its thread.
  if (g.retired) return FillFromKernel(buffer, length);
  if ((!g.seeded || g.handedOut >= kReseedAfter) && !Seed(g)) return false;
  while (length > 0) {
    if (g.left == 0) Refill(g);
    const std::size_t n = length < g.left ? length : g.left;
    BYTE* taken = g.stream + (kStreamBytes - g.left);
    std::memcpy(buffer, taken, n);
    explicit_bzero(taken, n);
    g.left -= n;
    g.handedOut += n;
    buffer += n;
    length -= n;
  }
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
  Generator& g = t_generator;
  g.retired = true;
  if (!g.listed) return;
  PosixKernel::Guard lock(g_generatorsLock);
  Wipe(g);
  Unlist(g);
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
  const bool filled = length <= kGeneratedRequest ? FillFromGenerator(buffer, length) : FillFromKernel(buffer, length);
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
