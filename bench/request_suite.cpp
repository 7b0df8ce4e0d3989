// One request on loopback: the raw round trip (the floor), our QELC_GetAddress
// through the shipped library (and through an earlier build of it, if named)
// and libnice's blocking binding usage, taken in turn within each iteration so
// that drift on the machine hits all of them alike.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "nice_bind.h"
#include "shipped_library.h"
#include "suite_main.h"
#include "udp_floor.h"

namespace Suite {
namespace {

// CPU the calling thread spent, user and kernel: what a request costs apart
// from waiting for the answer.
double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct CSeries {
  const char* name;
  std::function<bool()> run;
  std::vector<double> ns;
  std::vector<double> cpuNs;
  long failures = 0;
};

void LoopbackRequest(benchmark::State& state) {
  // The driver chooses the CPU layout of client and server (same or other).
  PinThread(0);
  const std::uint16_t port = PortFor(0);
  CUdpFloor floor(port);
  std::vector<CSeries> series;
  series.push_back({"floor", [&] { return floor.RoundTrip(); }, {}, {}, 0});
  CUdpFloor borrowed(port);
  series.push_back({"design", [&] { return borrowed.RoundTripAsBorrowed(); }, {}, {}, 0});
  CUdpFloor asLibrary(port);
  series.push_back({"calls", [&] { return asLibrary.RoundTripAsLibrary(); }, {}, {}, 0});
  // The library's counted bookkeeping done beside the same calls, for this
  // build and the earlier one, when the driver gave the counts.
  CBookkeeping work, workBefore;
  CUdpFloor withWork(port), withWorkBefore(port);
  if (CBookkeeping::From(Args().bookkeeping, work)) {
    series.push_back({"bookkeeping", [&] { return withWork.RoundTripWithBookkeeping(work); }, {}, {}, 0});
  }
  if (CBookkeeping::From(Args().bookkeepingBefore, workBefore)) {
    series.push_back({"bookkeeping_before", [&] { return withWorkBefore.RoundTripWithBookkeeping(workBefore); },
                      {}, {}, 0});
  }
  series.push_back({"nice", [&] {
                      std::uint32_t address;
                      std::uint16_t mapped;
                      return NiceBindRun(port, address, mapped);
                    }, {}, {}, 0});
#if defined(QELC_SUITE_HAS_EXPORTS)
  // The library and, when named, its earlier build, each with its own handle
  // and host socket.
  struct CClient {
    const CShippedLibrary* lib;
    std::uint64_t handle = 0;
    int socket = -1;
  };
  std::vector<CClient> clients;
  clients.reserve(2);
  for (auto [name, lib] : {std::pair{"ours", CShippedLibrary::Get()}, std::pair{"before", CShippedLibrary::GetBefore()}}) {
    std::uint64_t handle = 0;
    if (lib == nullptr || lib->Init(15, &handle) != 1) continue;
    CClient& c = clients.emplace_back(CClient{lib, handle, OpenHostSocket()});
    series.push_back({name, [&c, port] { return Request(*c.lib, c.handle, c.socket, port); }, {}, {}, 0});
  }
#endif
  // Warm every path (resolver, page faults, server caches) before counting.
  for (int i = 0; i < 20; ++i) {
    for (auto& s : series) s.run();
  }
  for (auto& s : series) {
    s.ns.reserve(state.max_iterations);
    s.cpuNs.reserve(state.max_iterations);
  }
  // A new order every iteration: in a fixed cycle each series would always
  // follow the same one and inherit what it leaves in the caches (libnice's
  // footprint before one build, the other build's warm paths before the next).
  std::vector<std::size_t> order(series.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::mt19937 shuffle(19);
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t k : order) {
      CSeries& s = series[k];
      const double cpu = ThreadCpuNs();
      const double start = NowNs();
      const bool ok = s.run();
      const double took = NowNs() - start;
      if (ok) {
        s.ns.push_back(took);
        s.cpuNs.push_back(ThreadCpuNs() - cpu);
      } else {
        ++s.failures;
      }
    }
  }
  for (auto& s : series) {
    const std::string name = s.name;
    state.counters[name + "_failures"] = static_cast<double>(s.failures);
    if (s.ns.empty()) continue;
    state.counters[name + "_p50_us"] = Percentile(s.ns, 50) / 1e3;
    state.counters[name + "_p99_us"] = Percentile(s.ns, 99) / 1e3;
    state.counters[name + "_cpu_p50_us"] = Percentile(s.cpuNs, 50) / 1e3;
  }
#if defined(QELC_SUITE_HAS_EXPORTS)
  for (CClient& c : clients) {
    c.lib->Free(c.handle);
    close(c.socket);
  }
#endif
}

}  // namespace

void Register(const Options& options) {
  benchmark::RegisterBenchmark("Request/Loopback", LoopbackRequest)
      ->Iterations(options.requests > 0 ? options.requests : options.smoke ? 50 : 5000)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace Suite
