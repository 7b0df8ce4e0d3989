// A plugin host's loop: load the DLL, open a client, make one request that a
// loopback responder answers, free the client and unload the DLL, round after
// round. What a load takes from the process (TLS slots, handles, vectored
// exception handlers, heap) must all be given back at its unload, or a host
// that keeps doing this runs out of them: TLS slots first, at about a
// thousand rounds.
#include "qelclient.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "windows_host.h"

namespace {

struct CApi {
  decltype(&QELC_Init) init = nullptr;
  decltype(&QELC_Free) free = nullptr;
  decltype(&QELC_GetAddress) getAddress = nullptr;
};

// The index the next TlsAlloc would give: it grows by one for each slot a
// load takes and its unload keeps.
DWORD NextFreeTlsIndex() {
  const DWORD index = ::TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
  return index;
}

DWORD HandleCount() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}

// The value the next handle would get; Wine's count above is always 0, but
// it gives out the lowest free entry, so a handle left open moves this.
std::uintptr_t NextFreeHandle() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) ::CloseHandle(event);
  return reinterpret_cast<std::uintptr_t>(event);
}

LONG CALLBACK PassOn(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

constexpr DWORD kProbeException = 0xE0515F02;

LONG CALLBACK ContinueAfterProbe(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kProbeException ? EXCEPTION_CONTINUE_EXECUTION
                                                                 : EXCEPTION_CONTINUE_SEARCH;
}

// The vectored handlers installed, ours not counted. Windows has no call to
// list them; the handle AddVectoredExceptionHandler returns is the handler's
// node in the system's circular list (on Windows and Wine alike), whose links
// lead round through every other node and the list head back to it.
int VectoredHandlerCount() {
  void* ours = ::AddVectoredExceptionHandler(0, &PassOn);
  if (ours == nullptr) return -1;
  int nodes = 0;
  for (auto* node = static_cast<LIST_ENTRY*>(ours)->Flink; node != ours && nodes < 100000; node = node->Flink) ++nodes;
  ::RemoveVectoredExceptionHandler(ours);
  return nodes - 1;  // the list head
}

using LifetimeHost::HeapBytesInUse;

struct CState {
  DWORD tlsIndex;
  DWORD handles;
  std::uintptr_t nextHandle;
  int handlers;
  std::size_t heap;
};

CState Measure() {
  return {NextFreeTlsIndex(), HandleCount(), NextFreeHandle(), VectoredHandlerCount(), HeapBytesInUse()};
}

// Answers every Binding Request on a loopback socket with the sender's
// address in MAPPED-ADDRESS, until a datagram of one byte arrives.
class CResponder {
 public:
  CResponder() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    if (m_socket == INVALID_SOCKET || ::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    m_address = a;
    m_thread = std::thread([this] { Serve(); });
    m_ready = Exchange();
  }
  ~CResponder() {
    if (m_thread.joinable()) {
      const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      const char stop = 0;
      ::sendto(s, &stop, 1, 0, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
      ::closesocket(s);
      m_thread.join();
    }
    if (m_socket != INVALID_SOCKET) ::closesocket(m_socket);
  }
  bool Ready() const { return m_ready; }
  std::uint16_t Port() const { return ntohs(m_address.sin_port); }

 private:
  void Serve() {
    unsigned char in[2048];
    for (;;) {
      sockaddr_in from{};
      int fromLength = sizeof from;
      const int n = ::recvfrom(m_socket, reinterpret_cast<char*>(in), sizeof in, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
      if (n == 1) return;
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
      unsigned char out[32];
      out[0] = 0x01, out[1] = 0x01, out[2] = 0x00, out[3] = 12;  // Binding Response, 12 bytes of attributes
      std::memcpy(out + 4, in + 4, 16);                         // the transaction ID
      out[20] = 0x00, out[21] = 0x01, out[22] = 0x00, out[23] = 8;  // MAPPED-ADDRESS
      out[24] = 0x00, out[25] = 0x01;                               // IPv4
      std::memcpy(out + 26, &from.sin_port, 2);
      std::memcpy(out + 28, &from.sin_addr, 4);
      ::sendto(m_socket, reinterpret_cast<const char*>(out), sizeof out, 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
  }

  // One request and its answer, so that the thread has done all it does
  // before the host starts counting: what a thread takes when it first runs
  // would show as the library's.
  bool Exchange() {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const DWORD timeout = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char request[20] = {0x00, 0x01};
    char answer[64];
    const bool answered =
        ::sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 20 &&
        ::recv(s, answer, sizeof answer, 0) == 32;
    ::closesocket(s);
    return answered;
  }

  SOCKET m_socket = INVALID_SOCKET;
  sockaddr_in m_address{};
  std::thread m_thread;
  bool m_ready = false;
};

template <class T>
bool Resolve(HMODULE module, const char* name, T& target) {
  target = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return target != nullptr;
}

// One load, request and unload; an empty string when every step succeeded.
std::string Round(const std::string& path, std::uint16_t port) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) return "LoadLibraryA failed with " + std::to_string(::GetLastError());
  std::string failure;
  CApi api;
  if (!Resolve(module, "QELC_Init", api.init) || !Resolve(module, "QELC_Free", api.free) ||
      !Resolve(module, "QELC_GetAddress", api.getAddress)) {
    failure = "an export is missing";
  } else {
    std::uint64_t client = 0;
    if (api.init(QELC_INTERFACE_VERSION, &client) != 1) {
      failure = "QELC_Init failed";
    } else {
      const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      std::uint32_t address = 0;
      std::uint16_t mapped = 0;
      if (api.getAddress(client, L"127.0.0.1", port, static_cast<QELC_SOCKET>(s), &address, &mapped) != 1) {
        failure = "QELC_GetAddress failed with " + std::to_string(::GetLastError());
      } else if (address != 0x7F000001 || mapped == 0) {
        failure = "QELC_GetAddress gave a wrong mapping";
      }
      ::closesocket(s);
      if (api.free(client) != 1 && failure.empty()) failure = "QELC_Free failed";
    }
  }
  if (!::FreeLibrary(module) && failure.empty()) failure = "FreeLibrary failed";
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (rounds < 2) {
    std::fprintf(stderr, "usage: %s <path of QELClient.dll> <rounds, at least 2>\n", argv[0]);
    return 2;
  }
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  // Wine's own winmm.dll, which the DLL imports, leaves a dozen handles
  // behind each time it is unloaded (any DLL importing it does the same);
  // kept loaded here, as it is in most hosts, so only the DLL's own are seen.
  if (::LoadLibraryW(L"winmm.dll") == nullptr) return 2;
  const std::string path = LifetimeHost::NativePath(argv[1]);
  int failures = 0;
  {
    CResponder responder;
    if (!responder.Ready()) {
      std::fprintf(stderr, "FAILED: no loopback responder\n");
      return 2;
    }
    // The first round may leave the loader's own bookkeeping behind.
    std::string failure = Round(path, responder.Port());
    const CState before = Measure();
    for (long round = 2; round <= rounds && failure.empty(); ++round) {
      failure = Round(path, responder.Port());
      // Checked every round: a slot kept per load is seen at once, long
      // before the process runs out of them.
      const DWORD next = NextFreeTlsIndex();
      if (failure.empty() && next != before.tlsIndex) {
        failure = "the next free TLS index moved from " + std::to_string(before.tlsIndex) + " to " +
                  std::to_string(next);
      }
      if (!failure.empty()) failure = "round " + std::to_string(round) + ": " + failure;
    }
    const CState after = Measure();
    std::printf("%ld rounds; next free TLS index %lu, %lu; handles %lu, %lu; next handle 0x%zx, 0x%zx; "
                "vectored handlers %d, %d; heap in use %zu, %zu bytes (after round 1 and at the end)\n",
                rounds, static_cast<unsigned long>(before.tlsIndex), static_cast<unsigned long>(after.tlsIndex),
                static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
                static_cast<std::size_t>(before.nextHandle), static_cast<std::size_t>(after.nextHandle),
                before.handlers, after.handlers, before.heap, after.heap);
    if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str()), ++failures;
    if (after.handles > before.handles || after.nextHandle != before.nextHandle) {
      std::fprintf(stderr, "FAILED: handles were left open\n"), ++failures;
    }
    if (after.handlers != before.handlers) std::fprintf(stderr, "FAILED: vectored handlers were left\n"), ++failures;
    if (after.heap > before.heap) std::fprintf(stderr, "FAILED: heap blocks were left\n"), ++failures;
  }
  // A handler left behind points into the unloaded DLL, and the host's next
  // exception would run it: one is raised here, handled last in line.
  void* last = ::AddVectoredExceptionHandler(0, &ContinueAfterProbe);
  ::RaiseException(kProbeException, 0, 0, nullptr);
  ::RemoveVectoredExceptionHandler(last);
  ::WSACleanup();
  if (failures == 0) std::puts("unload rounds: passed");
  return failures == 0 ? 0 : 1;
}
