// Requests of several threads at once, each with its own socket and event
// beside one shared cancel event, while another thread creates, signals and
// closes events: every wait sees its own datagram, none sees another's, and
// a change of state wakes a wait that also polls a socket.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/net_test_support.h"
#include "platform/os_net.h"
#include "platform/os_sync.h"

namespace {

using NetTest::UdpSocket;

constexpr int kThreads = 6;
constexpr int kRounds = 200;

// One request's shape on its own socket: select, send to itself, wait with
// the cancel event, enumerate, receive, unselect.
int RunRounds(Os::HANDLE cancel) {
  UdpSocket s;
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  if (!s.Ok() || event == nullptr) return 0;
  int good = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (Os::WSAEventSelect(s.Get(), event, Os::FD_READ) != 0) break;
    const char sent = static_cast<char>(round);
    if (s.SendTo(s.Port(), &sent, 1) != 1) break;
    Os::HANDLE both[] = {event, cancel};
    if (Os::WaitForMultipleObjects(2, both, Os::FALSE_, 5000) != Os::WAIT_OBJECT_0) break;
    Os::WSANETWORKEVENTS record{};
    if (Os::WSAEnumNetworkEvents(s.Get(), event, &record) != 0 || record.lNetworkEvents != Os::FD_READ) break;
    char received = 0;
    if (s.Receive(&received, 1) != 1 || received != sent) break;
    if (Os::WSAEventSelect(s.Get(), nullptr, 0) != 0) break;
    ++good;
  }
  Os::CloseHandle(event);
  return good;
}

TEST(KernelObjects, ThreadsWithTheirOwnSocketsDoNotDisturbEachOther) {
  Os::HANDLE cancel = Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr);
  ASSERT_NE(cancel, nullptr);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Slots closed here are reused by the other threads' creations.
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      Os::HANDLE h = Os::CreateEventW(nullptr, i % 2, Os::FALSE_, nullptr);
      if (h == nullptr) continue;
      Os::SetEvent(h);
      Os::CloseHandle(h);
    }
  });
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> requests;
  for (int t = 0; t < kThreads; ++t) requests.emplace_back([&, t] { good[t] = RunRounds(cancel); });
  for (auto& r : requests) r.join();
  stop = true;
  churn.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << "thread " << t;
  Os::CloseHandle(cancel);
}

#if !defined(_WIN32)
// Our backend closes without the object's lock. Calls racing the close of
// their handle (a host's fault, undefined on Windows) must still find either
// the object or no object, and the slot must never be freed under a call
// that holds it: a reference taken after the last one went would hand a
// reused slot two owners, which the sanitizers and the creator's own checks
// below catch.
TEST(KernelObjects, CallsRacingTheCloseOfTheirHandleFindTheObjectOrNone) {
  constexpr int kUsers = 4;
  constexpr int kCloses = 3000;
  std::atomic<Os::HANDLE> current{Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr)};
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      while (!stop.load()) {
        Os::HANDLE h = current.load();
        Os::SetLastError(0);
        switch (u % 3) {
          case 0:
            if (!Os::SetEvent(h) && Os::GetLastError() != Os::ERROR_INVALID_HANDLE) ++odd;
            break;
          case 1:
            if (!Os::ResetEvent(h) && Os::GetLastError() != Os::ERROR_INVALID_HANDLE) ++odd;
            break;
          default: {
            const Os::DWORD r = Os::WaitForSingleObject(h, 0);
            if (r == Os::WAIT_FAILED ? Os::GetLastError() != Os::ERROR_INVALID_HANDLE
                                     : r != Os::WAIT_OBJECT_0 && r != Os::WAIT_TIMEOUT) {
              ++odd;
            }
          }
        }
      }
    });
  }
  for (int i = 0; i < kCloses; ++i) {
    Os::HANDLE fresh = Os::CreateEventW(nullptr, Os::TRUE_, Os::FALSE_, nullptr);
    ASSERT_NE(fresh, nullptr);
    // A fresh manual-reset event starts unsignalled, whoever held its slot.
    Os::HANDLE old = current.exchange(fresh);
    EXPECT_TRUE(Os::CloseHandle(old));
  }
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_TRUE(Os::CloseHandle(current.load()));
}
#endif

TEST(KernelObjects, SetEventWakesAWaitThatPollsASocket) {
  UdpSocket s;
  ASSERT_TRUE(s.Ok());
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  Os::HANDLE other = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(Os::WSAEventSelect(s.Get(), event, Os::FD_READ), 0);
  std::thread setter([&] {
    Os::Sleep(20);
    Os::SetEvent(other);
  });
  Os::HANDLE both[] = {event, other};
  EXPECT_EQ(Os::WaitForMultipleObjects(2, both, Os::FALSE_, 5000), Os::WAIT_OBJECT_0 + 1);
  setter.join();
  // The wake-up is spent: the next wait sleeps its time out.
  EXPECT_EQ(Os::WaitForMultipleObjects(2, both, Os::FALSE_, 20), Os::WAIT_TIMEOUT);
  EXPECT_EQ(Os::WSAEventSelect(s.Get(), nullptr, 0), 0);
  Os::CloseHandle(event);
  Os::CloseHandle(other);
}

}  // namespace
