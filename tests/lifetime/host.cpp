// A host that loads the shipped library, opens clients, never frees them and
// unloads it again, twice. The library must start afresh on the second load
// (its first handle is 1 again) and leave nothing behind: the leak checker of
// the build (AddressSanitizer, valgrind) or, on Windows, the process's handle
// count tells.
#include "qelclient.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

struct CApi {
  decltype(&QELC_Init) init = nullptr;
  decltype(&QELC_Shutdown) shutdown = nullptr;
  decltype(&QELC_Free) free = nullptr;
  decltype(&QELC_GetAddress) getAddress = nullptr;
  decltype(&QELC_GetServerErrorPhrase) getServerErrorPhrase = nullptr;
};

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++g_failures;
  }
}

#if defined(_WIN32)
using Module = HMODULE;

// Wine runs us with Unix paths in argv; its Z: drive maps the root.
std::string NativePath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

Module Load(const char* path) { return ::LoadLibraryA(NativePath(path).c_str()); }

// Bytes in use on the process heap, where the library allocates its objects.
std::size_t HeapBytesInUse() {
  HANDLE heap = ::GetProcessHeap();
  std::size_t bytes = 0;
  if (!::HeapLock(heap)) return 0;
  PROCESS_HEAP_ENTRY entry{};
  while (::HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
  }
  ::HeapUnlock(heap);
  return bytes;
}
void* Symbol(Module module, const char* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); }
bool Unload(Module module) { return ::FreeLibrary(module) != 0; }
#else
using Module = void*;
Module Load(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Module module, const char* name) { return ::dlsym(module, name); }
bool Unload(Module module) { return ::dlclose(module) == 0; }
#endif

template <class T>
void Resolve(Module module, const char* name, T& target) {
  target = reinterpret_cast<T>(Symbol(module, name));
  if (target == nullptr) std::fprintf(stderr, "FAILED: no export %s\n", name);
  if (target == nullptr) ++g_failures;
}

void Round(const char* path) {
  Module module = Load(path);
  Check(module != nullptr, "load");
  if (module == nullptr) return;
  CApi api;
  Resolve(module, "QELC_Init", api.init);
  Resolve(module, "QELC_Shutdown", api.shutdown);
  Resolve(module, "QELC_Free", api.free);
  Resolve(module, "QELC_GetAddress", api.getAddress);
  Resolve(module, "QELC_GetServerErrorPhrase", api.getServerErrorPhrase);
#if defined(_WIN32)
  // The ordinals, in the alphabetical order of the names.
  const void* byName[] = {reinterpret_cast<void*>(api.free), reinterpret_cast<void*>(api.getAddress),
                          reinterpret_cast<void*>(api.getServerErrorPhrase), reinterpret_cast<void*>(api.init),
                          reinterpret_cast<void*>(api.shutdown)};
  for (int ordinal = 1; ordinal <= 5; ++ordinal) {
    Check(Symbol(module, MAKEINTRESOURCEA(ordinal)) == byName[ordinal - 1], "export ordinal");
  }
#endif
  if (g_failures == 0) {
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
      std::uint64_t handle = 0;
      Check(api.init(QELC_INTERFACE_VERSION, &handle) == 1, "QELC_Init");
      Check(handle == expected, "handles start at 1 after every load");
    }
    Check(api.shutdown(2) == 1, "QELC_Shutdown");
    std::uint32_t size = 99;
    Check(api.getServerErrorPhrase(3, nullptr, &size) == 1 && size == 0, "QELC_GetServerErrorPhrase");
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    Check(api.getAddress(1, nullptr, 3478, QELC_INVALID_SOCKET, &address, &port) == 0, "QELC_GetAddress refuses");
    Check(api.free(4) == 0, "QELC_Free of an unknown handle");
    // Handles 1 to 3 stay open: the unload must release them.
  }
  Check(Unload(module), "unload");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of the shipped library>\n", argv[0]);
    return 2;
  }
  Round(argv[1]);
#if defined(_WIN32)
  // The first load may leave the loader's own bookkeeping behind; from then
  // on a load and unload must not change what the process holds.
  DWORD handlesBefore = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);
  const std::size_t heapBefore = HeapBytesInUse();
#endif
  Round(argv[1]);
  Round(argv[1]);
#if defined(_WIN32)
  DWORD handlesAfter = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
  const std::size_t heapAfter = HeapBytesInUse();
  std::printf("process heap in use: %zu bytes before, %zu after two more loads; handles: %lu, %lu\n", heapBefore,
              heapAfter, static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter));
  Check(heapAfter <= heapBefore, "the unload freed every object the library allocated");
  Check(handlesAfter <= handlesBefore, "the unload closed every handle the library opened");
#endif
  if (g_failures == 0) std::puts("lifetime: passed");
  return g_failures == 0 ? 0 : 1;
}
