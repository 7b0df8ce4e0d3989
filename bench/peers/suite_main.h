// Shared entry of the side-by-side suites: options from the driver, the
// loopback servers to talk to, and helpers the figures share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Suite {

struct Options {
  std::vector<std::uint16_t> ports;  // bundled servers on 127.0.0.1, one or more
  std::string library;               // shipped shared library to load, if any
  std::string libraryBefore;         // an earlier build of it, measured beside it
  std::vector<int> cpus;             // CPUs the n-th thread is pinned to, if any
  long requests = 0;                 // fixed request count, where a suite takes one
  // Counted bookkeeping of one request of the library and of its earlier
  // build (lock pairs, clock readings, heap calls, thread-local lookups), for
  // the ladder row that performs as much beside the round trip.
  std::vector<long> bookkeeping;
  std::vector<long> bookkeepingBefore;
  bool smoke = false;                // every figure very briefly, no timings judged
};

const Options& Args();

// Each suite registers its benchmarks once the options are known.
void Register(const Options& options);

// Port for the n-th thread: threads spread over the servers.
std::uint16_t PortFor(int thread);

// Pins the calling thread to the CPU the driver gave the n-th thread; false
// when none was given or the kernel refused.
bool PinThread(int thread);

// Percentile (0..100) of a sample, nearest rank; the sample is reordered.
double Percentile(std::vector<double>& sample, double percent);

// Monotonic time in nanoseconds.
double NowNs();

}  // namespace Suite
