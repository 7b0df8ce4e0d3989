#include "suite_main.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Suite {
namespace {
Options g_options;

bool TakeValue(const char* arg, const char* name, std::string& value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

std::vector<long> ParseList(const std::string& text) {
  std::vector<long> values;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    values.push_back(std::strtol(text.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return values;
}
}  // namespace

const Options& Args() { return g_options; }

bool PinThread(int thread) {
  if (g_options.cpus.empty()) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_options.cpus[static_cast<std::size_t>(thread) % g_options.cpus.size()], &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::uint16_t PortFor(int thread) {
  if (g_options.ports.empty()) return 0;
  return g_options.ports[static_cast<std::size_t>(thread) % g_options.ports.size()];
}

double Percentile(std::vector<double>& sample, double percent) {
  if (sample.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * sample.size()));
  rank = std::clamp<std::size_t>(rank, 1, sample.size()) - 1;
  std::nth_element(sample.begin(), sample.begin() + rank, sample.end());
  return sample[rank];
}

double NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

}  // namespace Suite

int main(int argc, char** argv) {
  // Our own options go first and are removed before Google Benchmark sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (Suite::TakeValue(argv[i], "--ports", value)) {
      for (long port : Suite::ParseList(value)) {
        if (port > 0 && port < 65536) Suite::g_options.ports.push_back(static_cast<std::uint16_t>(port));
      }
    } else if (Suite::TakeValue(argv[i], "--cpus", value)) {
      for (long cpu : Suite::ParseList(value)) {
        if (cpu >= 0 && cpu < CPU_SETSIZE) Suite::g_options.cpus.push_back(static_cast<int>(cpu));
      }
    } else if (Suite::TakeValue(argv[i], "--requests", value)) {
      Suite::g_options.requests = std::strtol(value.c_str(), nullptr, 10);
    } else if (Suite::TakeValue(argv[i], "--bookkeeping-before", value)) {
      Suite::g_options.bookkeepingBefore = Suite::ParseList(value);
    } else if (Suite::TakeValue(argv[i], "--bookkeeping", value)) {
      Suite::g_options.bookkeeping = Suite::ParseList(value);
    } else if (Suite::TakeValue(argv[i], "--library-before", value)) {
      Suite::g_options.libraryBefore = value;
    } else if (Suite::TakeValue(argv[i], "--library", value)) {
      Suite::g_options.library = value;
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      Suite::g_options.smoke = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Suite::Register(Suite::g_options);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
