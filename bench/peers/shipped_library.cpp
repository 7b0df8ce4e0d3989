#include "shipped_library.h"

#if defined(QELC_SUITE_HAS_EXPORTS)
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "suite_main.h"

namespace Suite {
namespace {
template <class T>
bool Find(void* module, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(module, name));
  if (out == nullptr) std::fprintf(stderr, "shipped library lacks %s\n", name);
  return out != nullptr;
}

// Two builds of one library load side by side: distinct files under
// RTLD_LOCAL, each with its own globals.
const CShippedLibrary* Load(const std::string& path, CShippedLibrary& lib) {
  if (path.empty()) return nullptr;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return nullptr;
  }
  const bool all = Find(module, "QELC_Init", lib.Init) && Find(module, "QELC_GetAddress", lib.GetAddress) &&
                   Find(module, "QELC_GetServerErrorPhrase", lib.GetServerErrorPhrase) &&
                   Find(module, "QELC_Shutdown", lib.Shutdown) && Find(module, "QELC_Free", lib.Free) &&
                   Find(module, "QELC_GetLastError", lib.GetLastError);
  return all ? &lib : nullptr;
}
}  // namespace

const CShippedLibrary* CShippedLibrary::Get() {
  static CShippedLibrary storage;
  static const CShippedLibrary* lib = Load(Args().library, storage);
  return lib;
}

const CShippedLibrary* CShippedLibrary::GetBefore() {
  static CShippedLibrary storage;
  static const CShippedLibrary* lib = Load(Args().libraryBefore, storage);
  return lib;
}

bool Request(const CShippedLibrary& lib, std::uint64_t handle, int socket, std::uint16_t port) {
  std::uint32_t address = 0;
  std::uint16_t mappedPort = 0;
  return lib.GetAddress(handle, u"127.0.0.1", port, socket, &address, &mappedPort) == 1;
}

const CShippedLibrary* OpenClientOrSkip(benchmark::State& state, std::uint64_t* handle,
                                        const CShippedLibrary* lib) {
  if (lib != nullptr && lib->Init(15, handle) == 1) return lib;
  state.SkipWithError("shipped library not available");
  for (auto _ : state) {
  }
  return nullptr;
}

}  // namespace Suite
#endif
