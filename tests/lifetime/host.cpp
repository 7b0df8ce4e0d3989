// A host that loads the shipped library, opens clients, never frees them and
// unloads it again, twice. The library must start afresh on the second load
// (its first handle is 1 again) and leave nothing behind: the leak checker of
// the build (AddressSanitizer, valgrind) or, on Windows, the process's handle
// count tells.
#include "qelclient.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "windows_host.h"
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace {

struct CApi {
  decltype(&QELC_Init) init = nullptr;
  decltype(&QELC_Shutdown) shutdown = nullptr;
  decltype(&QELC_Free) free = nullptr;
  decltype(&QELC_GetAddress) getAddress = nullptr;
  decltype(&QELC_GetServerErrorPhrase) getServerErrorPhrase = nullptr;
};

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++g_failures;
  }
}

#if defined(_WIN32)
using Module = HMODULE;

using LifetimeHost::HeapBytesInUse;

Module Load(const char* path) { return ::LoadLibraryA(LifetimeHost::NativePath(path).c_str()); }
void* Symbol(Module module, const char* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); }
bool Unload(Module module) { return ::FreeLibrary(module) != 0; }
#else
using Module = void*;
Module Load(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Module module, const char* name) { return ::dlsym(module, name); }
bool Unload(Module module) { return ::dlclose(module) == 0; }
#endif

#if !defined(_WIN32)
// The descriptors the process has open.
int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count - 1;  // the directory's own
}

// A loopback UDP socket; with a port of 0 bound to a free one.
int LoopbackSocket(std::uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return s;
}

const QELC_WCHAR kLoopbackName[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};

// Threads that slept in the library, the way a host's worker threads do, and
// are still alive when it is unloaded; and one whose last request comes from
// a thread-exit destructor of the host's, after the library's own exit hook.
class CSleepers {
 public:
  CSleepers(const CApi& api, std::uint64_t handle) : m_api(api), m_handle(handle) {
    m_silent = LoopbackSocket(&m_silentPort);  // a server that never answers, so no ICMP either
  }
  ~CSleepers() { ::close(m_silent); }

  // Requests that sleep until the handle is shut down, on threads that stay.
  void StartParked(int count) {
    for (int i = 0; i < count; ++i) m_parked.emplace_back([this] { Park(); });
  }

  // A thread whose last request comes from its key destructor, which runs
  // after the library's (its key was made first); the request is shut down
  // from here.
  void RunLateDestructor() {
    pthread_key_t key;
    if (pthread_key_create(&key, LateRequest) != 0) return;
    m_lateHandle = 0;
    std::thread late([this, key] {
      std::uint64_t handle = 0;
      m_api.init(QELC_INTERFACE_VERSION, &handle);  // the library knows this thread now
      m_lateHandle = handle;
      pthread_setspecific(key, this);
    });
    while (m_lateHandle.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // asleep in its destructor
    m_api.shutdown(m_lateHandle);
    late.join();
    m_api.free(m_lateHandle);
    pthread_key_delete(key);
  }

  void WaitUntilAsleepThenShutDown() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    m_api.shutdown(m_handle);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_done == static_cast<int>(m_parked.size()); });
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = true;
    }
    m_changed.notify_all();
    for (auto& t : m_parked) t.join();
    m_parked.clear();
  }

  int Interrupted() const { return m_interrupted; }

 private:
  bool Request(std::uint64_t handle) {
    const int s = LoopbackSocket(nullptr);
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    const int result = m_api.getAddress(handle, kLoopbackName, m_silentPort, static_cast<QELC_SOCKET>(s), &address,
                                        &port);
    ::close(s);
    return result == 0;
  }

  void Park() {
    const bool interrupted = Request(m_handle);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_interrupted += interrupted ? 1 : 0;
    ++m_done;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }

  static void LateRequest(void* self) {
    auto* sleepers = static_cast<CSleepers*>(self);
    sleepers->Request(sleepers->m_lateHandle);
  }

  const CApi& m_api;
  std::uint64_t m_handle;
  int m_silent = -1;
  std::uint16_t m_silentPort = 0;
  std::atomic<std::uint64_t> m_lateHandle{0};
  std::vector<std::thread> m_parked;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_done = 0;
  int m_interrupted = 0;
  bool m_released = false;
};
#endif

template <class T>
void Resolve(Module module, const char* name, T& target) {
  target = reinterpret_cast<T>(Symbol(module, name));
  if (target == nullptr) std::fprintf(stderr, "FAILED: no export %s\n", name);
  if (target == nullptr) ++g_failures;
}

void Round(const char* path) {
  Module module = Load(path);
  Check(module != nullptr, "load");
  if (module == nullptr) return;
  CApi api;
  Resolve(module, "QELC_Init", api.init);
  Resolve(module, "QELC_Shutdown", api.shutdown);
  Resolve(module, "QELC_Free", api.free);
  Resolve(module, "QELC_GetAddress", api.getAddress);
  Resolve(module, "QELC_GetServerErrorPhrase", api.getServerErrorPhrase);
#if defined(_WIN32)
  // The ordinals, in the alphabetical order of the names.
  const void* byName[] = {reinterpret_cast<void*>(api.free), reinterpret_cast<void*>(api.getAddress),
                          reinterpret_cast<void*>(api.getServerErrorPhrase), reinterpret_cast<void*>(api.init),
                          reinterpret_cast<void*>(api.shutdown)};
  for (int ordinal = 1; ordinal <= 5; ++ordinal) {
    Check(Symbol(module, MAKEINTRESOURCEA(ordinal)) == byName[ordinal - 1], "export ordinal");
  }
#endif
  if (g_failures == 0) {
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
      std::uint64_t handle = 0;
      Check(api.init(QELC_INTERFACE_VERSION, &handle) == 1, "QELC_Init");
      Check(handle == expected, "handles start at 1 after every load");
    }
    Check(api.shutdown(2) == 1, "QELC_Shutdown");
    std::uint32_t size = 99;
    Check(api.getServerErrorPhrase(3, nullptr, &size) == 1 && size == 0, "QELC_GetServerErrorPhrase");
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    Check(api.getAddress(1, nullptr, 3478, QELC_INVALID_SOCKET, &address, &port) == 0, "QELC_GetAddress refuses");
    Check(api.free(4) == 0, "QELC_Free of an unknown handle");
    // Handles 1 to 3 stay open: the unload must release them.
  }
#if !defined(_WIN32)
  std::uint64_t handle = 0;
  if (g_failures == 0 && api.init(QELC_INTERFACE_VERSION, &handle) == 1) {
    CSleepers parked(api, handle);
    parked.StartParked(4);
    parked.WaitUntilAsleepThenShutDown();
    Check(parked.Interrupted() == 4, "the parked threads' requests were interrupted");
    parked.RunLateDestructor();
    Check(Unload(module), "unload");
    parked.Release();  // they exit after the library has gone
    return;
  }
#endif
  Check(Unload(module), "unload");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of the shipped library>\n", argv[0]);
    return 2;
  }
  Round(argv[1]);
#if defined(_WIN32)
  // The first load may leave the loader's own bookkeeping behind; from then
  // on a load and unload must not change what the process holds.
  DWORD handlesBefore = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);
  const std::size_t heapBefore = HeapBytesInUse();
#else
  const int descriptorsBefore = OpenDescriptors();
#endif
  Round(argv[1]);
  Round(argv[1]);
#if !defined(_WIN32)
  const int descriptorsAfter = OpenDescriptors();
  std::printf("descriptors: %d before, %d after two more loads, each unloaded with four threads alive that slept in it\n",
              descriptorsBefore, descriptorsAfter);
  Check(descriptorsAfter == descriptorsBefore, "the unload closed every descriptor the library opened");
#endif
#if defined(_WIN32)
  DWORD handlesAfter = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
  const std::size_t heapAfter = HeapBytesInUse();
  std::printf("process heap in use: %zu bytes before, %zu after two more loads; handles: %lu, %lu\n", heapBefore,
              heapAfter, static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter));
  Check(heapAfter <= heapBefore, "the unload freed every object the library allocated");
  Check(handlesAfter <= handlesBefore, "the unload closed every handle the library opened");
#endif
  if (g_failures == 0) std::puts("lifetime: passed");
  return g_failures == 0 ? 0 : 1;
}
