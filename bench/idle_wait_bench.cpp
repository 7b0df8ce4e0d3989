// CPU cost of waiting with nothing arriving: a wait set on a selected UDP
// socket and a cancel event, as a binding request waits between sends. The
// sleep has to be in the kernel, so the CPU time should be near zero however
// long the wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "platform/os_net.h"
#include "platform/os_sync.h"
#include "runtime/event.h"
#include "runtime/socket_container.h"
#include "runtime/wait_set.h"

namespace {

// User plus system CPU time of the whole process, in microseconds.
std::int64_t ProcessCpuMicroseconds();

struct Winsock {
  Winsock() { Os::WSAStartup(0x0202); }
  ~Winsock() { Os::WSACleanup(); }
};

void BM_IdleWait(benchmark::State& state) {
  static Winsock winsock;
  const auto milliseconds = static_cast<Os::DWORD>(state.range(0));
  const Os::SOCKET raw = Os::socket(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP);
  Os::SOCKADDR_IN address{};
  address.sin_family = Os::WS_AF_INET;
  address.sin_address = Os::WS_htonl(0x7F000001);
  if (raw == Os::INVALID_SOCKET ||
      Os::bind(raw, reinterpret_cast<Os::SOCKADDR*>(&address), sizeof address) != 0) {
    state.SkipWithError("no loopback UDP socket");
    return;
  }
  KivRT::TSocket<KivRT::CSocketContainer> socket(raw, 0);
  KivRT::CEvent cancel(Os::TRUE_, Os::FALSE_, nullptr);
  if (!socket.SelectEvents(Os::FD_READ, Os::FALSE_)) {
    state.SkipWithError("event selection failed");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    KivRT::CWaitSet set;
    if (!set.AddSocket(&socket, 1) || !set.AddEvent(&cancel, 2)) {
      state.SkipWithError("the wait set could not be filled");
      break;
    }
    std::uint32_t id = 0;
    const std::int64_t cpuStart = ProcessCpuMicroseconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const bool ok = set.Wait(&id, milliseconds);
    wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += static_cast<double>(ProcessCpuMicroseconds() - cpuStart);
    if (!ok || id != Os::WAIT_TIMEOUT) state.SkipWithError("the wait ended early");
  }
  static_cast<void>(socket.SelectEvents(0, Os::FALSE_));  // clean-up; the figures are taken
  state.counters["cpu_us_per_wait"] = benchmark::Counter(cpu / state.iterations());
  state.counters["wall_ms_per_wait"] = benchmark::Counter(wall / 1000 / state.iterations());
  state.counters["cpu_share_ppm"] = benchmark::Counter(wall > 0 ? cpu / wall * 1e6 : 0);
}

BENCHMARK(BM_IdleWait)->Arg(3000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#if defined(_WIN32)
#include <windows.h>
namespace {
std::int64_t ProcessCpuMicroseconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) { return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) / 10;
}
}  // namespace
#else
#include <sys/resource.h>
namespace {
std::int64_t ProcessCpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}
}  // namespace
#endif
