// Many threads: requests per second with 1, 2, 4, ... threads up to the cores,
// each thread with its own handle and socket, beside raw round trips with the
// same threads; and the cheapest export on a live handle with 1 and 16 threads.
// Given CPUs, the n-th thread is pinned to the n-th (its server to the same one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "shipped_library.h"
#include "suite_main.h"
#include "udp_floor.h"

namespace Suite {
namespace {

void FloorThroughput(benchmark::State& state) {
  PinThread(state.thread_index());
  CUdpFloor floor(PortFor(state.thread_index()));
  long failures = 0;
  for (auto _ : state) {
    if (!floor.RoundTrip()) ++failures;
  }
  // Only answered requests count.
  state.SetItemsProcessed(state.iterations() - failures);
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

#if defined(QELC_SUITE_HAS_EXPORTS)
void Throughput(benchmark::State& state, const CShippedLibrary* build) {
  PinThread(state.thread_index());
  std::uint64_t handle = 0;
  const CShippedLibrary* lib = OpenClientOrSkip(state, &handle, build);
  if (lib == nullptr) return;
  const int hostSocket = OpenHostSocket();
  const std::uint16_t port = PortFor(state.thread_index());
  long failures = 0;
  for (auto _ : state) {
    if (!Request(*lib, handle, hostSocket, port)) ++failures;
  }
  state.SetItemsProcessed(state.iterations() - failures);
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
  lib->Free(handle);
  close(hostSocket);
}

void CheapestExport(benchmark::State& state) {
  std::uint64_t handle = 0;
  const CShippedLibrary* lib = OpenClientOrSkip(state, &handle);
  if (lib == nullptr) return;
  std::uint32_t size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib->GetServerErrorPhrase(handle, nullptr, &size));
  }
  lib->Free(handle);
}
#endif

// Powers of two up to the cores, and the cores; pinned pairs stop at 8, the
// largest count with a goal, so the rows stay within what one run can afford.
std::vector<int> ThreadCounts() {
  const int cores = Args().cpus.empty() ? static_cast<int>(std::thread::hardware_concurrency()) : 8;
  std::vector<int> counts;
  for (int t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores > 0 ? cores : 1);
  return counts;
}

}  // namespace

void Register(const Options& options) {
  const double seconds = options.smoke ? 0.02 : 1.0;
  for (int threads : ThreadCounts()) {
    benchmark::RegisterBenchmark("Threads/Floor", FloorThroughput)
        ->Threads(threads)->UseRealTime()->MinTime(seconds)->Unit(benchmark::kMicrosecond);
#if defined(QELC_SUITE_HAS_EXPORTS)
    benchmark::RegisterBenchmark("Threads/Ours", Throughput, CShippedLibrary::Get())
        ->Threads(threads)->UseRealTime()->MinTime(seconds)->Unit(benchmark::kMicrosecond);
    if (!options.libraryBefore.empty()) {
      benchmark::RegisterBenchmark("Threads/Before", Throughput, CShippedLibrary::GetBefore())
          ->Threads(threads)->UseRealTime()->MinTime(seconds)->Unit(benchmark::kMicrosecond);
    }
#endif
  }
#if defined(QELC_SUITE_HAS_EXPORTS)
  for (int threads : {1, 16}) {
    benchmark::RegisterBenchmark("Export/GetServerErrorPhrase", CheapestExport)
        ->Threads(threads)->UseRealTime()->MinTime(options.smoke ? 0.01 : 0.5);
  }
#endif
}

}  // namespace Suite
