// A fork while other threads are inside the library: the child, which has
// only the forking thread, finds every lock of the library free and each
// structure it guards whole, so its own calls go on as in any process.
#include "qelclient.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "../client_test_peers.h"
#include "platform/os_sync.h"
#include "runtime/critical_section.h"

namespace {

using NQelClient::CClientDispatcherTestPeer;
using NQelClient::GetClientDispatcher;

// Makes a client, signals and waits on an event the parent made and frees
// the client; killed by the alarm if any lock it needs stays held. The
// verdict goes through a pipe, since a sanitizer may set its own exit code.
[[noreturn]] void ChildCalls(Os::HANDLE inherited, int verdict) {
  alarm(10);
  std::uint64_t client = 0;
  bool ok = QELC_Init(QELC_INTERFACE_VERSION, &client) == 1 && QELC_Shutdown(client) == 1;
  ok = QELC_Free(client) == 1 && ok;
  Os::HANDLE own = Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr);
  ok = ok && own != nullptr && Os::SetEvent(own) && Os::WaitForSingleObject(own, 0) == Os::WAIT_OBJECT_0;
  ok = ok && Os::CloseHandle(own);
  ok = ok && Os::SetEvent(inherited) && Os::WaitForSingleObject(inherited, 10) == Os::WAIT_OBJECT_0;
  const char byte = ok ? '0' : '1';
  static_cast<void>(write(verdict, &byte, 1));
  _exit(0);
}

// 0 when the child's calls all succeeded, 1 when one failed, 2 when the child
// gave no verdict (it hung on a lock until the alarm killed it).
int ForkAndCall(Os::HANDLE inherited) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    ChildCalls(inherited, fds[1]);
  }
  close(fds[1]);
  char byte = '2';
  const bool told = child > 0 && read(fds[0], &byte, 1) == 1;
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child < 0) return -1;
  return told ? byte - '0' : 2;
}

// The client table's lock held by another thread at the moment of the fork.
TEST(ClientFork, TheChildFindsTheClientTableFree) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  std::promise<void> held;
  std::thread holder([&] {
    KivRT::CCriticalSectionLock lock;
    ASSERT_TRUE(lock.Acquire(&CClientDispatcherTestPeer::Lock(GetClientDispatcher())));
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  held.get_future().wait();
  const int result = ForkAndCall(event);
  holder.join();
  EXPECT_EQ(result, 0) << "1: a call failed in the child; 2: the child hung on a lock";
  Os::CloseHandle(event);
}

// Other threads in every kind of call while the parent forks again and
// again: the client table, the instances' locks, the handle table and the
// objects' locks.
TEST(ClientFork, NoChildHangsWhileOtherThreadsCallIn) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator keeps no lock across fork: a
  // child forked while another thread allocates waits for ever on the
  // sanitizer's own mutex in its first malloc (seen in a CI run; the C
  // library's allocator, which the shipped library uses, is fork-safe).
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
        std::uint64_t client = 0;
        if (QELC_Init(QELC_INTERFACE_VERSION, &client) == 1) {
          QELC_Shutdown(client);
          QELC_Free(client);
        }
        Os::SetEvent(event);
        Os::WaitForSingleObject(event, 0);
        Os::HANDLE own = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
        if (own != nullptr) Os::CloseHandle(own);
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 40; ++i) failed += ForkAndCall(event) != 0 ? 1 : 0;
  stop = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failed, 0) << failed << " of 40 children failed or hung";
  Os::CloseHandle(event);
}

}  // namespace
