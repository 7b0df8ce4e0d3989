// Calls on one handle from several threads: removal while a call runs,
// racing frees, and a storm of every export.
#include "qelclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "client_test_peers.h"
#include "runtime/critical_section.h"
#include "support/seam_rules.h"

namespace {

using NQelClient::CClientInstanceTestPeer;
using NQelClient::CClientReference;
using NQelClient::GetClientDispatcher;
using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::OnThisThread;
using Os::Seam::ScopedRule;

constexpr Os::DWORD kSentinel = 0x0BADF00D;

std::uint64_t Init() {
  std::uint64_t handle = 0;
  EXPECT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &handle), 1);
  return handle;
}

// Waits, bounded, until the rule has seen `calls` calls.
bool WaitForCalls(const ScopedRule& rule, unsigned calls) {
  for (int i = 0; i < 10000; ++i) {
    if (rule.Calls() >= calls) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ClientConcurrency, FreeWhileACallRuns) {
  const std::uint64_t handle = Init();
  ASSERT_NE(handle, 0u);
  CClientReference instance;
  ASSERT_TRUE(GetClientDispatcher().FindClient(handle, &instance));

  // Holding the instance's lock keeps the other thread's call in progress,
  // after it took its reference.
  KivRT::CCriticalSectionLock hold;
  ASSERT_TRUE(hold.Acquire(&CClientInstanceTestPeer::Lock(*instance)));
  ScopedRule enters(CountCalls(Hook::EnterCriticalSection));

  std::atomic<int> result{-1};
  std::atomic<unsigned> destroyedThere{0};
  std::atomic<Os::DWORD> errorThere{0};
  std::thread caller([&] {
    ScopedRule deletes(OnThisThread(CountCalls(Hook::DeleteCriticalSection)));
    ScopedRule failingClose(OnThisThread(FailCall(Hook::CloseHandle, 6)));
    std::uint32_t size = 0;
    Os::SetLastError(kSentinel);
    result = QELC_GetServerErrorPhrase(handle, nullptr, &size);
    errorThere = Os::GetLastError();
    destroyedThere = deletes.Calls();
  });
  // The dispatcher's lock, then the instance's, where it waits.
  ASSERT_TRUE(WaitForCalls(enters, 2));

  EXPECT_EQ(QELC_Free(handle), 1);
  EXPECT_EQ(QELC_Shutdown(handle), 0);  // gone at once
  instance.Release();                   // the call in progress is the last holder now
  hold.Release();
  caller.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(destroyedThere, 1u);  // destroyed on the thread that let go last
  EXPECT_EQ(errorThere, kSentinel);
}

TEST(ClientConcurrency, TwoThreadsFreeOneHandle) {
  ScopedRule deletes(CountCalls(Hook::DeleteCriticalSection));
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t handle = Init();
    ASSERT_NE(handle, 0u);
    const unsigned before = deletes.Calls();
    std::atomic<int> ready{0};
    int results[2] = {-1, -1};
    auto race = [&](int index) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[index] = QELC_Free(handle);
    };
    std::thread a(race, 0), b(race, 1);
    a.join();
    b.join();
    ASSERT_EQ(results[0] + results[1], 1) << "round " << round;
    ASSERT_EQ(deletes.Calls() - before, 1u) << "round " << round;
  }
}

TEST(ClientConcurrency, StormOfEveryExport) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  std::atomic<std::uint64_t> shared{0};  // a handle any thread may free
  std::vector<std::vector<std::uint64_t>> issued(kThreads);
  std::atomic<int> failures{0};
  auto worker = [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      std::uint64_t handle = 0;
      if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1 || handle == 0) {
        ++failures;
        continue;
      }
      issued[index].push_back(handle);
      std::uint32_t size = 0;
      if (QELC_GetServerErrorPhrase(handle, nullptr, &size) != 1 || size != 0) ++failures;
      if (QELC_Shutdown(handle) != 1) ++failures;
      // Trade handles: free someone else's, leave ours to someone else.
      const std::uint64_t other = shared.exchange(handle);
      if (other != 0) {
        QELC_GetServerErrorPhrase(other, nullptr, &size);
        QELC_Shutdown(other);
        if (QELC_Free(other) != 1) ++failures;
        QELC_Free(other);  // a second free never succeeds
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const std::uint64_t last = shared.exchange(0);
  EXPECT_EQ(QELC_Free(last), 1);

  std::vector<std::uint64_t> all;
  for (const auto& list : issued) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle was issued twice";
  EXPECT_EQ(NQelClient::CClientDispatcherTestPeer::Count(GetClientDispatcher()), 0u);
}

}  // namespace
