// Footprint: heap allocations and bytes of one successful request, counted
// through the allocator seam and at malloc itself, and what a live instance
// holds. Links the core with the seamed platform layer, so the exports are
// called directly here.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "qelclient.h"
#include "suite_main.h"
#include "udp_floor.h"

// Every heap call of the process passes here; only the measuring thread's
// calls inside a counting window are added up.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
thread_local bool t_counting = false;
thread_local std::uint64_t t_calls = 0;
thread_local std::uint64_t t_bytes = 0;

inline void Note(std::size_t bytes) {
  if (t_counting) {
    ++t_calls;
    t_bytes += bytes;
  }
}

struct CHeapWindow {
  CHeapWindow() { t_calls = 0; t_bytes = 0; t_counting = true; }
  ~CHeapWindow() { t_counting = false; }
};
}  // namespace

extern "C" void* malloc(std::size_t size) {
  Note(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  Note(count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  Note(size);
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

namespace Suite {
namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Measurements, not expectations: a count of zero is a result.
Os::Seam::Rule Measure(Os::Seam::Hook hook) { return Os::Seam::MayNotFire(Os::Seam::CountCalls(hook)); }

struct CSeamCounts {
  Os::Seam::ScopedRule mem{Measure(Os::Seam::Hook::MemAlloc)};
  Os::Seam::ScopedRule obj{Measure(Os::Seam::Hook::ObjectAlloc)};
  Os::Seam::ScopedRule re{Measure(Os::Seam::Hook::MemRealloc)};
  Os::Seam::ScopedRule waits{Measure(Os::Seam::Hook::WaitForMultipleObjects)};
  unsigned Allocations() const { return mem.Calls() + obj.Calls() + re.Calls(); }
};

// One instance and host socket asking the first server, warmed up: the first
// uses of the resolver and the socket layer set things up once.
class CClient {
 public:
  explicit CClient(benchmark::State& state) : m_port(PortFor(0)) {
    if (QELC_Init(15, &m_handle) != 1) {
      state.SkipWithError("QELC_Init failed");
      for (auto _ : state) {
      }
      return;
    }
    m_socket = OpenHostSocket();
    for (int i = 0; i < 5; ++i) Once();
  }
  ~CClient() {
    if (m_handle != 0) QELC_Free(m_handle);
    if (m_socket >= 0) close(m_socket);
  }
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  bool Ready() const { return m_handle != 0; }
  bool Once() {
    std::uint32_t address = 0;
    std::uint16_t mapped = 0;
    return QELC_GetAddress(m_handle, u"127.0.0.1", m_port, m_socket, &address, &mapped) == 1;
  }

 private:
  std::uint64_t m_handle = 0;
  int m_socket = -1;
  std::uint16_t m_port;
};

void Request(benchmark::State& state) {
  CClient client(state);
  if (!client.Ready()) return;
  auto once = [&] { return client.Once(); };
  long requests = 0, failures = 0;
  std::uint64_t heapCalls = 0, heapBytes = 0;
  unsigned allocations = 0, waits = 0;
  {
    CSeamCounts counts;
    for (auto _ : state) {
      CHeapWindow window;
      if (once()) ++requests; else ++failures;
      heapCalls += t_calls;
      heapBytes += t_bytes;
    }
    allocations = counts.Allocations();
    waits = counts.waits.Calls();
  }
  // The system resolver's own share, for the same name and hints.
  std::uint64_t resolverCalls = 0, resolverBytes = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  for (long i = 0; i < requests; ++i) {
    addrinfo* list = nullptr;
    {
      CHeapWindow window;
      if (getaddrinfo("127.0.0.1", "0", &hints, &list) == 0) freeaddrinfo(list);
      resolverCalls += t_calls;
      resolverBytes += t_bytes;
    }
  }
  const double n = requests > 0 ? static_cast<double>(requests) : 1.0;
  state.counters["allocs_per_request"] = allocations / n;
  state.counters["waits_per_request"] = waits / n;
  state.counters["heap_calls_per_request"] = heapCalls / n;
  state.counters["heap_bytes_per_request"] = heapBytes / n;
  state.counters["library_bytes_per_request"] = (static_cast<double>(heapBytes) - resolverBytes) / n;
  state.counters["resolver_calls_per_request"] = resolverCalls / n;
  state.counters["failures"] = static_cast<double>(failures);
}

// The platform layer's own tallies of one answered request (the seamed
// layer's counters, which the shipped one does not have), with no seam rule
// installed: a rule's bookkeeping would count itself.
void Work(benchmark::State& state) {
  CClient client(state);
  if (!client.Ready()) return;
  using Os::Seam::Tally;
  constexpr Tally kTallies[] = {Tally::LastErrorWrite, Tally::LastErrorRead, Tally::LockPair, Tally::ClockRead,
                                Tally::ThreadLocal};
  std::uint64_t before[sizeof kTallies / sizeof kTallies[0]];
  for (std::size_t k = 0; k < sizeof kTallies / sizeof kTallies[0]; ++k) before[k] = Os::Seam::Tallied(kTallies[k]);
  long requests = 0, failures = 0;
  for (auto _ : state) {
    if (client.Once()) ++requests; else ++failures;
  }
  const double n = requests + failures > 0 ? static_cast<double>(requests + failures) : 1.0;
  for (std::size_t k = 0; k < sizeof kTallies / sizeof kTallies[0]; ++k) {
    state.counters[std::string(Os::Seam::Name(kTallies[k])) + "_per_request"] =
        static_cast<double>(Os::Seam::Tallied(kTallies[k]) - before[k]) / n;
  }
  state.counters["failures"] = static_cast<double>(failures);
}

void Instance(benchmark::State& state) {
  constexpr int kInstances = 100;
  std::vector<std::uint64_t> handles(kInstances);
  std::uint64_t bytes = 0;
  unsigned allocations = 0;
  int descriptors = 0;
  for (auto _ : state) {
    const int before = OpenDescriptors();
    {
      CSeamCounts counts;
      CHeapWindow window;
      for (auto& h : handles) QELC_Init(15, &h);
      bytes = t_bytes;
      allocations = counts.Allocations();
    }
    descriptors = OpenDescriptors() - before;
    for (auto h : handles) QELC_Free(h);
  }
  state.counters["bytes_per_instance"] = static_cast<double>(bytes) / kInstances;
  state.counters["allocs_per_instance"] = static_cast<double>(allocations) / kInstances;
  state.counters["fds_per_instance"] = static_cast<double>(descriptors) / kInstances;
}

}  // namespace

void Register(const Options& options) {
  if (!options.ports.empty()) {
    benchmark::RegisterBenchmark("Footprint/Request", Request)->Iterations(options.smoke ? 10 : 1000);
    benchmark::RegisterBenchmark("Footprint/Work", Work)->Iterations(options.smoke ? 10 : 1000);
  }
  benchmark::RegisterBenchmark("Footprint/Instance", Instance)->Iterations(1);
}

}  // namespace Suite
