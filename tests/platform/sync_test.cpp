// Events and the multi-object wait as the runtime relies on them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/os_sync.h"
#include "support/seam_rules.h"
#include "support/case_name.h"

namespace {

using Os::Seam::Hook;

using Os::DWORD;
using Os::HANDLE;

// Owns one kernel handle for a test.
class Handle {
 public:
  // Null means nothing is owned, and the destructor then closes nothing.
  explicit Handle(HANDLE handle = nullptr) : m_handle(handle) {}
  ~Handle() {
    if (m_handle != nullptr) Os::CloseHandle(m_handle);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The source is emptied so that only the new owner closes the handle. This is what lets the
  // tests keep these objects in a growing vector.
  Handle(Handle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
  HANDLE get() const { return m_handle; }
  // Closes now and returns the stale value.
  HANDLE Close() {
    HANDLE stale = m_handle;
    if (m_handle != nullptr) Os::CloseHandle(m_handle);
    // Cleared so that the destructor does not close the stale value again.
    m_handle = nullptr;
    return stale;
  }

 private:
  HANDLE m_handle;
};

// A failed creation gives an object holding null, so callers that depend on the event check get()
// first.
Handle NewEvent(bool manual, bool signalled) {
  return Handle(Os::CreateEventW(nullptr, manual, signalled, nullptr));
}

struct ResetCase {
  const char* name;
  bool manual;
  // Result of a second zero-length wait after one signal: a manual-reset event is still signalled,
  // an auto-reset one was consumed by the first wait.
  DWORD secondWait;
};

class EventReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventReset, WaitConsumesOnlyAutoReset) {
  Handle event = NewEvent(GetParam().manual, true);
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(Os::WaitForSingleObject(event.get(), 0), Os::WAIT_OBJECT_0);
  EXPECT_EQ(Os::WaitForSingleObject(event.get(), 0), GetParam().secondWait);
  // In the auto-reset case the event is already unsignalled here, and the reset must succeed all
  // the same.
  ASSERT_TRUE(Os::ResetEvent(event.get()));
  EXPECT_EQ(Os::WaitForSingleObject(event.get(), 0), Os::WAIT_TIMEOUT);
  ASSERT_TRUE(Os::SetEvent(event.get()));
  ASSERT_TRUE(Os::SetEvent(event.get()));  // setting twice is still one signal
  EXPECT_EQ(Os::WaitForSingleObject(event.get(), 0), Os::WAIT_OBJECT_0);
  EXPECT_EQ(Os::WaitForSingleObject(event.get(), 0), GetParam().secondWait);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventReset,
                         ::testing::Values(ResetCase{"Manual", true, Os::WAIT_OBJECT_0},
                                           ResetCase{"Auto", false, Os::WAIT_TIMEOUT}),
                         TestSupport::CaseName());

// Slots 63, 7 and 40 are set in that order, yet the waits return 7, 40, 63 and then time out. A
// wait that followed the order of setting would return 63 first, and one that consumed every
// signalled event would lose 40 and 63.
TEST(MultiObjectWait, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  std::vector<Handle> events;
  // The wait takes a plain array of handles, so the values are copied here while the events vector
  // keeps ownership.
  std::vector<HANDLE> handles;
  for (DWORD i = 0; i < Os::MAXIMUM_WAIT_OBJECTS; ++i) {
    events.push_back(NewEvent(false, false));
    ASSERT_NE(events.back().get(), nullptr);
    handles.push_back(events.back().get());
  }
  const DWORD count = Os::MAXIMUM_WAIT_OBJECTS;
  ASSERT_TRUE(Os::SetEvent(handles[63]));
  ASSERT_TRUE(Os::SetEvent(handles[7]));
  ASSERT_TRUE(Os::SetEvent(handles[40]));
  EXPECT_EQ(Os::WaitForMultipleObjects(count, handles.data(), Os::FALSE_, 0), 7u);
  EXPECT_EQ(Os::WaitForMultipleObjects(count, handles.data(), Os::FALSE_, 0), 40u);
  EXPECT_EQ(Os::WaitForMultipleObjects(count, handles.data(), Os::FALSE_, 0), 63u);
  EXPECT_EQ(Os::WaitForMultipleObjects(count, handles.data(), Os::FALSE_, 0), Os::WAIT_TIMEOUT);
}

TEST(MultiObjectWait, ManualResetBeforeAutoResetStaysSignalled) {
  Handle manual = NewEvent(true, true);
  Handle automatic = NewEvent(false, true);
  HANDLE handles[] = {manual.get(), automatic.get()};
  // Index 0 is manual-reset and stays signalled, so it wins each round.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Os::WaitForMultipleObjects(2, handles, Os::FALSE_, 0), 0u);
  // The auto-reset event was never reported, so it was never consumed.
  EXPECT_EQ(Os::WaitForSingleObject(automatic.get(), 0), Os::WAIT_OBJECT_0);
}

TEST(MultiObjectWait, TimesOutNotBeforeTheLimit) {
  Handle event = NewEvent(false, false);
  HANDLE handle = event.get();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Os::WaitForMultipleObjects(1, &handle, Os::FALSE_, 60), Os::WAIT_TIMEOUT);
  // A wait ending up to a millisecond short of the 60 by this clock still passes. There is no
  // upper bound, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(59));
}

struct BadWaitCase {
  const char* name;
  DWORD count;
  // Replaces the last handle with a closed one, so it needs a count of at least 1.
  bool closedHandle;
  DWORD error;
};

class BadWait : public ::testing::TestWithParam<BadWaitCase> {};

// All the open events are signalled, so a wait that skipped its checks could succeed with index 0.
// In the closed-handle case the bad handle is last of three, which shows that a signalled handle
// before it does not hide the error.
TEST_P(BadWait, FailsWithTheReason) {
  const BadWaitCase& c = GetParam();
  std::vector<Handle> events;
  std::vector<HANDLE> handles;
  for (DWORD i = 0; i < c.count; ++i) {
    events.push_back(NewEvent(true, true));
    handles.push_back(events.back().get());
  }
  // Created after the other events and closed just before the wait, so no later event of this test
  // can be given its handle value.
  Handle closed = NewEvent(true, true);
  if (c.closedHandle) {
    handles.back() = closed.Close();
  }
  Os::SetLastError(0);
  EXPECT_EQ(Os::WaitForMultipleObjects(c.count, handles.data(), Os::FALSE_, 0),
            Os::WAIT_FAILED);
  EXPECT_EQ(Os::GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadWait,
    ::testing::Values(BadWaitCase{"NoHandles", 0, false, Os::ERROR_INVALID_PARAMETER},
                      BadWaitCase{"SixtyFive", 65, false, Os::ERROR_INVALID_PARAMETER},
                      BadWaitCase{"ClosedHandle", 3, true, Os::ERROR_INVALID_HANDLE}),
    TestSupport::CaseName());

// No handle is created after the close, so the stale value cannot come to name a new object of
// this test. The error is cleared before each call, because the code left by the previous one
// would otherwise satisfy the check.
TEST(EventCalls, InvalidHandleFails) {
  Handle event = NewEvent(false, false);
  HANDLE stale = event.Close();
  Os::SetLastError(0);
  EXPECT_FALSE(Os::SetEvent(stale));
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_HANDLE);
  Os::SetLastError(0);
  EXPECT_FALSE(Os::ResetEvent(stale));
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_HANDLE);
  Os::SetLastError(0);
  EXPECT_FALSE(Os::CloseHandle(stale));
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_HANDLE);
}

TEST(EventCalls, SeamFailsCreation) {
  // The rule lasts until the end of the test, and with no result given the failed creation returns
  // null.
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::CreateEventW, Os::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr), nullptr);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
}

// Creating the mutex as owned is the first entry and the wait is the second, which does not block
// because the same thread owns it. Two releases therefore succeed, and the third finds no owner
// and fails.
TEST(Mutexes, OwnerReentersAndReleasesEachEntry) {
  Handle mutex(Os::CreateMutexW(nullptr, Os::TRUE_, nullptr));
  ASSERT_NE(mutex.get(), nullptr);
  EXPECT_EQ(Os::WaitForSingleObject(mutex.get(), 0), Os::WAIT_OBJECT_0);
  EXPECT_TRUE(Os::ReleaseMutex(mutex.get()));
  EXPECT_TRUE(Os::ReleaseMutex(mutex.get()));
  Os::SetLastError(0);
  EXPECT_FALSE(Os::ReleaseMutex(mutex.get()));
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_OWNER);
}

}  // namespace
