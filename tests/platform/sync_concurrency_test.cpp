// Kernel objects used from several threads: waking a sleeping wait, and a
// mutex abandoned by a thread that ended while owning it.
#include <gtest/gtest.h>

#include <thread>

#include "platform/os_sync.h"

namespace {

using Os::HANDLE;

// The first event is never set, so the wait must report index 1. The second is manual-reset and
// stays signalled, so the result is the same if the set comes before the wait has begun. A lost
// wake-up shows as a hang, since the wait has no limit.
TEST(CrossThread, SetEventWakesAnInfiniteWait) {
  HANDLE events[] = {Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr),
                     Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr)};
  ASSERT_NE(events[0], nullptr);
  ASSERT_NE(events[1], nullptr);
  std::thread setter([&] {
    Os::Sleep(20);
    Os::SetEvent(events[1]);
  });
  EXPECT_EQ(Os::WaitForMultipleObjects(2, events, Os::FALSE_, Os::INFINITE), 1u);
  setter.join();
  for (HANDLE h : events) Os::CloseHandle(h);
}

// Four threads wait on the same pair. One set of the auto-reset event lets a single wait return
// index 0 and count itself; the other three must stay asleep until done is set.
TEST(CrossThread, AutoResetReleasesOneWaiterPerSet) {
  HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  HANDLE done = Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  constexpr int kWaiters = 4;
  volatile Os::LONG woken = 0;
  std::thread waiters[kWaiters];
  for (auto& t : waiters) {
    t = std::thread([&] {
      HANDLE both[] = {event, done};
      if (Os::WaitForMultipleObjects(2, both, Os::FALSE_, 5000) == 0) Os::Interlocked::Increment(&woken);
    });
  }
  Os::Sleep(30);
  Os::SetEvent(event);
  Os::Sleep(50);
  // This event is manual-reset, so one set ends all the remaining waits. They return index 1 and
  // leave the count at 1.
  Os::SetEvent(done);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(Os::Interlocked::Read(&woken), 1);
  Os::CloseHandle(event);
  Os::CloseHandle(done);
}

TEST(Mutexes, AbandonedByEndedOwnerIsReportedOnce) {
  // Never set; it puts the mutex at index 1, so the expected results also show that the index is
  // added to the abandoned code.
  HANDLE other = Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr);
  HANDLE mutex = Os::CreateMutexW(nullptr, Os::FALSE_, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread owner([&] { EXPECT_EQ(Os::WaitForSingleObject(mutex, 0), Os::WAIT_OBJECT_0); });
  // The owner must have ended without a release before the wait below, or the mutex would not be
  // abandoned.
  owner.join();
  HANDLE handles[] = {other, mutex};
  EXPECT_EQ(Os::WaitForMultipleObjects(2, handles, Os::FALSE_, 1000), Os::WAIT_ABANDONED_0 + 1);
  // The abandoned result still grants ownership, so this release succeeds and the next wait is an
  // ordinary one, returning plain index 1.
  EXPECT_TRUE(Os::ReleaseMutex(mutex));
  EXPECT_EQ(Os::WaitForMultipleObjects(2, handles, Os::FALSE_, 1000), 1u);
  EXPECT_TRUE(Os::ReleaseMutex(mutex));
  Os::CloseHandle(mutex);
  Os::CloseHandle(other);
}

TEST(Mutexes, OnlyTheOwnerReleases) {
  HANDLE mutex = Os::CreateMutexW(nullptr, Os::TRUE_, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread stranger([&] {
    Os::SetLastError(0);
    EXPECT_FALSE(Os::ReleaseMutex(mutex));
    EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_OWNER);
    // The refused release must leave the mutex owned, so a wait from this thread still times out.
    EXPECT_EQ(Os::WaitForSingleObject(mutex, 0), Os::WAIT_TIMEOUT);
  });
  stranger.join();
  EXPECT_TRUE(Os::ReleaseMutex(mutex));
  Os::CloseHandle(mutex);
}

}  // namespace
