// Windows host of the schedule figure under Wine: loads the DLL the way a
// host does, runs one request to the (silent) server on loopback and prints
// how it ended. Built by the driver with the mingw-w64 compiler.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qelclient.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_host DLL PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %lu\n", argv[1], GetLastError());
    return 1;
  }
  auto init = reinterpret_cast<decltype(&QELC_Init)>(GetProcAddress(module, "QELC_Init"));
  auto get = reinterpret_cast<decltype(&QELC_GetAddress)>(GetProcAddress(module, "QELC_GetAddress"));
  auto release = reinterpret_cast<decltype(&QELC_Free)>(GetProcAddress(module, "QELC_Free"));
  if (init == nullptr || get == nullptr || release == nullptr) return 1;
  std::uint64_t handle = 0;
  if (init(QELC_INTERFACE_VERSION, &handle) != 1) return 1;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  const DWORD start = GetTickCount();
  const int ok = get(handle, L"127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2])), s, &address, &port);
  const DWORD error = GetLastError();
  std::printf("result %d error 0x%08lX after %lu ms\n", ok, error, GetTickCount() - start);
  closesocket(s);
  release(handle);
  FreeLibrary(module);
  WSACleanup();
  return 0;
}
