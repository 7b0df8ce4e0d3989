// Preloaded into a suite (LD_PRELOAD): counts, while a window is open, every
// malloc-family call and free of the whole process, whoever makes it (the
// library, its platform layer, the C++ runtime, the system resolver), and the
// calls into libc and the dynamic linker that the library's bookkeeping makes:
// mutex locks (and trylocks) with their unlocks, clock readings, and
// __tls_get_addr, the lookup of a thread-local variable of a shared library.
// operator new ends in malloc, so it is counted there. The suite finds the
// window by name. Nothing here uses a thread-local itself.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<bool> g_open{false};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_bytes{0};

// The other counts, in the order QelcCallCounts reports them.
enum Call { kLock, kTryLock, kUnlock, kClock, kThreadLocal, kCalls };
std::atomic<std::uint64_t> g_calls[kCalls];

inline void Counted(Call call) noexcept {
  if (g_open.load(std::memory_order_relaxed)) g_calls[call].fetch_add(1, std::memory_order_relaxed);
}

// The real function behind an interposed one, looked up on first use.
template <class F>
F Next(std::atomic<F>& slot, const char* name) noexcept {
  F f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

using LockFn = int (*)(pthread_mutex_t*);
using ClockFn = int (*)(clockid_t, timespec*);
using TlsFn = void* (*)(void*);
std::atomic<LockFn> g_lock{nullptr}, g_tryLock{nullptr}, g_unlock{nullptr};
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<TlsFn> g_tls{nullptr};

inline void Allocated(std::size_t bytes) noexcept {
  if (!g_open.load(std::memory_order_relaxed)) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

// Opening clears the counts; closing leaves them to be read.
__attribute__((visibility("default"))) void QelcHeapWindow(int open) noexcept {
  if (open) {
    g_allocations = 0;
    g_frees = 0;
    g_bytes = 0;
    for (auto& c : g_calls) c = 0;
  }
  g_open.store(open != 0);
}

__attribute__((visibility("default"))) void QelcHeapCounts(std::uint64_t* allocations, std::uint64_t* frees,
                                                           std::uint64_t* bytes) noexcept {
  *allocations = g_allocations.load();
  *frees = g_frees.load();
  *bytes = g_bytes.load();
}

// Lock pairs (a successful trylock is one too), unlocks, clock readings and
// thread-local lookups, in that order.
__attribute__((visibility("default"))) void QelcCallCounts(std::uint64_t* locks, std::uint64_t* unlocks,
                                                           std::uint64_t* clocks, std::uint64_t* threadLocals) noexcept {
  *locks = g_calls[kLock].load() + g_calls[kTryLock].load();
  *unlocks = g_calls[kUnlock].load();
  *clocks = g_calls[kClock].load();
  *threadLocals = g_calls[kThreadLocal].load();
}

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
  Counted(kLock);
  return Next(g_lock, "pthread_mutex_lock")(mutex);
}

__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  const int code = Next(g_tryLock, "pthread_mutex_trylock")(mutex);
  if (code == 0) Counted(kTryLock);
  return code;
}

__attribute__((visibility("default"))) int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  Counted(kUnlock);
  return Next(g_unlock, "pthread_mutex_unlock")(mutex);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) {
  Counted(kClock);
  return Next(g_clock, "clock_gettime")(clock, now);
}

__attribute__((visibility("default"))) void* __tls_get_addr(void* index) {
  Counted(kThreadLocal);
  return Next(g_tls, "__tls_get_addr")(index);
}

void* malloc(std::size_t size) {
  Allocated(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Allocated(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  Allocated(size);
  return __libc_realloc(block, size);
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  Allocated(bytes);
  return __libc_realloc(block, bytes);
}

void free(void* block) {
  if (block != nullptr && g_open.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) {
  Allocated(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Allocated(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Allocated(size);
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) {
  Allocated(size);
  return __libc_memalign(4096, size);
}

}  // extern "C"
