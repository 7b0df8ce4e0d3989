// The shipped library as a host sees it: loaded at run time from the path the
// driver names, its exports looked up by name.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#if __has_include("qelclient.h")
#include "qelclient.h"
#define QELC_SUITE_HAS_EXPORTS 1
#endif

namespace Suite {

#if defined(QELC_SUITE_HAS_EXPORTS)
struct CShippedLibrary {
  decltype(&QELC_Init) Init = nullptr;
  decltype(&QELC_GetAddress) GetAddress = nullptr;
  decltype(&QELC_GetServerErrorPhrase) GetServerErrorPhrase = nullptr;
  decltype(&QELC_Shutdown) Shutdown = nullptr;
  decltype(&QELC_Free) Free = nullptr;
  decltype(&QELC_GetLastError) GetLastError = nullptr;

  // Null when no library was named or it lacks an export.
  static const CShippedLibrary* Get();
  // The earlier build named with --library-before, loaded beside the other.
  static const CShippedLibrary* GetBefore();
};

// The library with a fresh handle, or null when either cannot be had; the
// benchmark is then marked skipped and its loop has run out.
const CShippedLibrary* OpenClientOrSkip(benchmark::State& state, std::uint64_t* handle,
                                        const CShippedLibrary* lib = CShippedLibrary::Get());

// One request from the host socket to 127.0.0.1:port.
bool Request(const CShippedLibrary& lib, std::uint64_t handle, int socket, std::uint16_t port);
#endif

}  // namespace Suite
