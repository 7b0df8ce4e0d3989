// What one request costs the process beyond time: every heap call and free,
// lock, clock reading and thread-local lookup made while it runs (by the
// counter the driver preloads) and, run under strace by the driver at two
// request counts, its system calls. One benchmark per
// contestant, so that each can be run alone; a fixed number of requests each.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "nice_bind.h"
#include "shipped_library.h"
#include "suite_main.h"
#include "udp_floor.h"

namespace Suite {
namespace {

using WindowFn = void (*)(int);
using CountsFn = void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*);
using CallsFn = void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*);

// The counter's window, when the driver preloaded it.
struct CHeapCounter {
  WindowFn window = reinterpret_cast<WindowFn>(dlsym(RTLD_DEFAULT, "QelcHeapWindow"));
  CountsFn counts = reinterpret_cast<CountsFn>(dlsym(RTLD_DEFAULT, "QelcHeapCounts"));
  CallsFn calls = reinterpret_cast<CallsFn>(dlsym(RTLD_DEFAULT, "QelcCallCounts"));
  bool Present() const { return window != nullptr && counts != nullptr && calls != nullptr; }
};

void Measure(benchmark::State& state, const std::function<bool()>& once) {
  // The first uses set up the resolver, the socket layer and page mappings.
  for (int i = 0; i < 20; ++i) once();
  const CHeapCounter heap;
  long requests = 0, failures = 0;
  if (heap.Present()) heap.window(1);
  for (auto _ : state) {
    if (once()) ++requests; else ++failures;
  }
  if (heap.Present()) {
    heap.window(0);
    std::uint64_t allocations = 0, frees = 0, bytes = 0;
    heap.counts(&allocations, &frees, &bytes);
    const double n = static_cast<double>(requests + failures > 0 ? requests + failures : 1);
    state.counters["heap_allocations_per_request"] = allocations / n;
    state.counters["heap_frees_per_request"] = frees / n;
    state.counters["heap_bytes_per_request"] = bytes / n;
    std::uint64_t locks = 0, unlocks = 0, clocks = 0, threadLocals = 0;
    heap.calls(&locks, &unlocks, &clocks, &threadLocals);
    state.counters["lock_pairs_per_request"] = locks / n;
    state.counters["unlocks_per_request"] = unlocks / n;
    state.counters["clock_reads_per_request"] = clocks / n;
    state.counters["tls_lookups_per_request"] = threadLocals / n;
  }
  state.counters["requests"] = static_cast<double>(requests + failures);
  state.counters["failures"] = static_cast<double>(failures);
}

void Floor(benchmark::State& state) {
  CUdpFloor floor(PortFor(0));
  Measure(state, [&] { return floor.RoundTrip(); });
}

void Design(benchmark::State& state) {
  CUdpFloor floor(PortFor(0));
  Measure(state, [&] { return floor.RoundTripAsBorrowed(); });
}

void Nice(benchmark::State& state) {
  const std::uint16_t port = PortFor(0);
  Measure(state, [port] {
    std::uint32_t address;
    std::uint16_t mapped;
    return NiceBindRun(port, address, mapped);
  });
}

#if defined(QELC_SUITE_HAS_EXPORTS)
void Library(benchmark::State& state, const CShippedLibrary* build) {
  std::uint64_t handle = 0;
  const CShippedLibrary* lib = OpenClientOrSkip(state, &handle, build);
  if (lib == nullptr) return;
  const int socket = OpenHostSocket();
  const std::uint16_t port = PortFor(0);
  Measure(state, [&] { return Request(*lib, handle, socket, port); });
  lib->Free(handle);
  close(socket);
}
#endif

}  // namespace

void Register(const Options& options) {
  const long requests = options.requests > 0 ? options.requests : options.smoke ? 20 : 2000;
  benchmark::RegisterBenchmark("Calls/Floor", Floor)->Iterations(requests);
  benchmark::RegisterBenchmark("Calls/Design", Design)->Iterations(requests);
  benchmark::RegisterBenchmark("Calls/Nice", Nice)->Iterations(requests);
#if defined(QELC_SUITE_HAS_EXPORTS)
  benchmark::RegisterBenchmark("Calls/Ours", Library, CShippedLibrary::Get())->Iterations(requests);
  if (!options.libraryBefore.empty()) {
    benchmark::RegisterBenchmark("Calls/Before", Library, CShippedLibrary::GetBefore())->Iterations(requests);
  }
#endif
}

}  // namespace Suite
