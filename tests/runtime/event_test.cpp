// CEvent: ownership of one event handle and its recorded reset mode.
#include <gtest/gtest.h>

#include "platform/os_sync.h"
#include "runtime/event.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CEvent;

Os::DWORD Poll(const CEvent& event) {
  Os::HANDLE handle = nullptr;
  if (!event.GetHandle(&handle)) return Os::WAIT_FAILED;
  return Os::WaitForSingleObject(handle, 0);
}

TEST(Event, DefaultIsAutoResetAndNotSignalled) {
  CEvent event;
  EXPECT_TRUE(event.IsCreated());
  EXPECT_EQ(event.GetManualReset(), 0);
  EXPECT_EQ(Poll(event), Os::WAIT_TIMEOUT);
  EXPECT_TRUE(event.Set());
  EXPECT_EQ(Poll(event), Os::WAIT_OBJECT_0);
  EXPECT_EQ(Poll(event), Os::WAIT_TIMEOUT);
}

TEST(Event, CreateIsRefusedWhileAHandleIsHeld) {
  CEvent event;
  Os::HANDLE before = nullptr;
  ASSERT_TRUE(event.GetHandle(&before));
  EXPECT_EQ(event.Create(Os::TRUE_, Os::TRUE_, nullptr), 0);
  Os::HANDLE after = nullptr;
  ASSERT_TRUE(event.GetHandle(&after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(event.GetManualReset(), 0);
  EXPECT_EQ(Poll(event), Os::WAIT_TIMEOUT);
}

TEST(Event, RecreateSwitchesToManualReset) {
  CEvent event;
  EXPECT_NE(event.Recreate(Os::TRUE_, Os::TRUE_, nullptr), 0);
  EXPECT_NE(event.GetManualReset(), 0);
  EXPECT_EQ(Poll(event), Os::WAIT_OBJECT_0);
  EXPECT_EQ(Poll(event), Os::WAIT_OBJECT_0);
  event.Reset();
  EXPECT_EQ(Poll(event), Os::WAIT_TIMEOUT);
}

TEST(Event, CloseTwiceKeepsTheLastError) {
  CEvent event;
  Os::SetLastError(12345);
  event.Close();
  EXPECT_EQ(Os::GetLastError(), 12345u);
  event.Close();
  EXPECT_EQ(Os::GetLastError(), 12345u);
  EXPECT_FALSE(event.IsCreated());
  EXPECT_EQ(event.Set(), 0);
}

TEST(Event, FailedCreationLeavesNoHandle) {
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::CreateEventW, Os::ERROR_NOT_ENOUGH_MEMORY));
  Os::SetLastError(0);
  CEvent event(Os::TRUE_, Os::FALSE_, nullptr);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(event.IsCreated());
  EXPECT_NE(event.GetManualReset(), 0);
  EXPECT_EQ(event.Set(), 0);
  event.Reset();
  Os::HANDLE untouched = Os::INVALID_HANDLE_VALUE;
  EXPECT_EQ(event.GetHandle(&untouched), 0);
  EXPECT_EQ(untouched, Os::INVALID_HANDLE_VALUE);
  // Allowed to create, though the creation itself failed.
  EXPECT_NE(event.Create(Os::FALSE_, Os::FALSE_, nullptr), 0);
  EXPECT_FALSE(event.IsCreated());
}

TEST(Event, SwapExchangesBothMembersAndIgnoresSelfAndNull) {
  CEvent automatic;
  CEvent manual(Os::TRUE_, Os::TRUE_, nullptr);
  Os::HANDLE a = nullptr, m = nullptr;
  ASSERT_TRUE(automatic.GetHandle(&a));
  ASSERT_TRUE(manual.GetHandle(&m));
  automatic.Swap(&automatic);
  automatic.Swap(nullptr);
  Os::HANDLE check = nullptr;
  ASSERT_TRUE(automatic.GetHandle(&check));
  EXPECT_EQ(check, a);
  EXPECT_EQ(automatic.GetManualReset(), 0);

  automatic.Swap(&manual);
  ASSERT_TRUE(automatic.GetHandle(&check));
  EXPECT_EQ(check, m);
  EXPECT_NE(automatic.GetManualReset(), 0);
  ASSERT_TRUE(manual.GetHandle(&check));
  EXPECT_EQ(check, a);
  EXPECT_EQ(manual.GetManualReset(), 0);
}

}  // namespace
