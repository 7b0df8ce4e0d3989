// Waits ended from other threads: a datagram arriving during an endless wait,
// a cancel event, and a mutex abandoned by its owner.
#include <gtest/gtest.h>

#include <thread>

#include "support/net_test_support.h"
#include "platform/os_sync.h"
#include "runtime/event.h"
#include "runtime/wait_set.h"

namespace {

using KivRT::CEvent;
using KivRT::CSocketContainer;
using KivRT::CWaitSet;
using KivRT::TSocket;

// Puts a wait set on the test thread while a helper thread supplies whatever ends the wait: a
// datagram, a cancel event or a mutex left behind. The id given when adding an object tells which
// one ended the wait.
TEST(WaitSetThreads, EndlessWaitEndsWithTheDatagramNeverWithTimeout) {
  NetTest::UdpSocket host;
  NetTest::UdpSocket sender;
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(sender.Ok());
  TSocket<CSocketContainer> socket(host.Get(), 1);
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  CEvent cancel(Os::TRUE_, Os::FALSE_, nullptr);
  CWaitSet set;
  ASSERT_TRUE(set.AddSocket(&socket, 1));
  ASSERT_TRUE(set.AddEvent(&cancel, 2));
  std::thread peer([&] {
    Os::Sleep(30);
    EXPECT_TRUE(socket.SignalEvent());  // a wake-up without a network event first
    Os::Sleep(30);
    sender.SendTo(host.Port(), "late", 4);
  });
  std::uint32_t id = 0;
  // The bare signal comes after about 30 ms and must not end the wait, which goes on until the
  // datagram comes about 30 ms later.
  EXPECT_TRUE(set.Wait(&id, Os::INFINITE));
  EXPECT_EQ(id, 1u);
  peer.join();
  EXPECT_TRUE(socket.SelectEvents(0, Os::FALSE_));
}

TEST(WaitSetThreads, CancelFromAnotherThreadEndsTheWait) {
  CEvent cancel(Os::TRUE_, Os::FALSE_, nullptr);
  CEvent other;
  CWaitSet set;
  ASSERT_TRUE(set.AddEvent(&other, 1));
  ASSERT_TRUE(set.AddEvent(&cancel, 2));
  std::thread canceller([&] {
    Os::Sleep(30);
    EXPECT_TRUE(cancel.Set());
  });
  std::uint32_t id = 0;
  // The other event is never set, and the limit keeps a missed cancel from hanging the run.
  EXPECT_TRUE(set.Wait(&id, 10000));
  EXPECT_EQ(id, 2u);
  canceller.join();
}

TEST(WaitSetThreads, AbandonedMutexFailsTheWait) {
  Os::HANDLE mutex = Os::CreateMutexW(nullptr, Os::FALSE_, nullptr);
  ASSERT_NE(mutex, nullptr);
  // The thread takes the mutex and ends without releasing it, which makes it abandoned. Joining
  // first ensures that this has happened before the wait.
  std::thread owner([&] { Os::WaitForSingleObject(mutex, 0); });
  owner.join();
  CWaitSet set;
  ASSERT_TRUE(set.AddHandle(mutex, 1));
  std::uint32_t id = 0;
  EXPECT_FALSE(set.Wait(&id, 1000));
  EXPECT_EQ(id, Os::WAIT_TIMEOUT);
  Os::ReleaseMutex(mutex);  // the failed wait still acquired it
  Os::CloseHandle(mutex);
}

}  // namespace
