// Loading and unloading the shipped library (its dictionary included) against
// an empty shared library built with the same flags.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>

#include "suite_main.h"

namespace Suite {
namespace {

void LoadUnload(benchmark::State& state, std::string path) {
  for (auto _ : state) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      state.SkipWithError(dlerror());
      break;
    }
    dlclose(module);
  }
  // A library that stays mapped after dlclose would make the figure meaningless.
  void* left = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  state.counters["stays_loaded"] = left != nullptr;
  if (left != nullptr) dlclose(left);
}

}  // namespace

void Register(const Options& options) {
  const double seconds = options.smoke ? 0.01 : 1.0;
  benchmark::RegisterBenchmark("Load/Empty", LoadUnload, std::string(QELC_SUITE_EMPTY_LIBRARY))
      ->MinTime(seconds)->UseRealTime()->Unit(benchmark::kMicrosecond);
  if (!options.library.empty()) {
    benchmark::RegisterBenchmark("Load/Shipped", LoadUnload, options.library)
        ->MinTime(seconds)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace Suite
