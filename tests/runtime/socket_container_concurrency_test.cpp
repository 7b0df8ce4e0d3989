// Two threads closing one container close its owned socket once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/net_test_support.h"
#include "runtime/socket_container.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using Socket = KivRT::TSocket<KivRT::CSocketContainer>;

// Runs 100 rounds in which two threads spin on a shared flag and then close the same freshly
// created socket together, and counts the closesocket calls over all rounds.
TEST(SocketContainerThreads, RacingClosesCloseOnce) {
  constexpr unsigned kRounds = 100;
  Os::Seam::ScopedRule closes(Os::Seam::CountCalls(Hook::closesocket));
  for (unsigned round = 0; round < kRounds; ++round) {
    Socket socket;
    ASSERT_TRUE(socket.Create(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP));
    std::atomic<bool> go{false};
    auto closer = [&] {
      while (!go.load()) std::this_thread::yield();
      socket.Close();
    };
    std::thread a(closer), b(closer);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(socket.GetStoredError(), Os::WSAENOTSOCK);
  }
  // Each round's socket has been destroyed by now too, so a further close in its destructor would
  // push the count above 100.
  EXPECT_EQ(closes.Calls(), kRounds);
}

}  // namespace
