// Preloaded into a suite (LD_PRELOAD): counts every malloc-family call of the
// whole process while a window is open, whoever makes it (the library, its
// platform layer, the C++ runtime, the system resolver). operator new ends in
// malloc, so it is counted there. The suite finds the window by name.
#include <malloc.h>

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
  }
  g_open.store(open != 0);
}

__attribute__((visibility("default"))) void QelcHeapCounts(std::uint64_t* allocations, std::uint64_t* frees,
                                                           std::uint64_t* bytes) noexcept {
  *allocations = g_allocations.load();
  *frees = g_frees.load();
  *bytes = g_bytes.load();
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
