// A request that gets no answer: the CPU it costs while it waits out its
// schedule, and each interval between its sends as a silent server saw them.
// libnice's blocking usage against the same silent server is the reference.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nice_bind.h"
#include "shipped_library.h"
#include "silent_sink.h"
#include "suite_main.h"
#include "udp_floor.h"

namespace Suite {
namespace {

double ThreadCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Fills the counters from what one unanswered exchange cost and sent.
void Report(benchmark::State& state, CSilentSink& sink, double cpuMs, double wallMs) {
  // The last datagram may still be on its way to the sink's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const std::vector<double> arrivals = sink.Arrivals();
  state.counters["cpu_ms"] = cpuMs;
  state.counters["wall_ms"] = wallMs;
  state.counters["sends"] = static_cast<double>(arrivals.size());
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    state.counters["interval_" + std::to_string(i) + "_ms"] = arrivals[i] - arrivals[i - 1];
  }
}

#if defined(QELC_SUITE_HAS_EXPORTS)
void OursNoAnswer(benchmark::State& state) {
  std::uint64_t handle = 0;
  const CShippedLibrary* lib = OpenClientOrSkip(state, &handle);
  if (lib == nullptr) return;
  CSilentSink sink;
  const int hostSocket = OpenHostSocket();
  double cpuMs = 0, wallMs = 0;
  std::uint32_t error = 0;
  for (auto _ : state) {
    // The brief run interrupts the request instead of waiting out 9.5 s.
    std::thread interrupter;
    if (Args().smoke) {
      interrupter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        lib->Shutdown(handle);
      });
    }
    const double cpu0 = ThreadCpuMs(), wall0 = NowNs();
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    lib->GetAddress(handle, u"127.0.0.1", sink.Port(), hostSocket, &address, &port);
    error = lib->GetLastError();
    cpuMs = ThreadCpuMs() - cpu0;
    wallMs = (NowNs() - wall0) / 1e6;
    if (interrupter.joinable()) interrupter.join();
  }
  Report(state, sink, cpuMs, wallMs);
  state.counters["last_error"] = static_cast<double>(error);
  lib->Free(handle);
  close(hostSocket);
}
#endif

void NiceNoAnswer(benchmark::State& state) {
  CSilentSink sink;
  double cpuMs = 0, wallMs = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuMs(), wall0 = NowNs();
    std::uint32_t address;
    std::uint16_t port;
    NiceBindRun(sink.Port(), address, port);
    cpuMs = ThreadCpuMs() - cpu0;
    wallMs = (NowNs() - wall0) / 1e6;
  }
  Report(state, sink, cpuMs, wallMs);
}

}  // namespace

void Register(const Options& options) {
#if defined(QELC_SUITE_HAS_EXPORTS)
  benchmark::RegisterBenchmark("Idle/Ours", OursNoAnswer)
      ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
  // libnice cannot be interrupted: its full timeout is left out of the brief run.
  if (!options.smoke) {
    benchmark::RegisterBenchmark("Idle/Nice", NiceNoAnswer)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace Suite
