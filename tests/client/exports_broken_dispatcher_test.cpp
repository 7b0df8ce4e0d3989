// Once the library's dispatcher lock is broken, every export fails as for an
// unknown handle, for good. A program of its own: the state is process-wide.
#include "qelclient.h"

#include <gtest/gtest.h>

#include "client_test_peers.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::CountCalls;
using Os::Seam::FaultCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::OnThisThread;
using Os::Seam::ScopedRule;

constexpr Os::DWORD kSentinel = 0x0BADF00D;

TEST(ExportsBrokenDispatcher, EverythingFailsForGood) {
  std::uint64_t handle = 0;
  ASSERT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &handle), 1);
  {
    ScopedRule fault(OnThisThread(FaultCall(Hook::EnterCriticalSection, 0, 1)));
    Os::SetLastError(kSentinel);
    EXPECT_EQ(QELC_Shutdown(handle), 0);
    EXPECT_EQ(fault.Injections(), 1u);
    EXPECT_EQ(Os::GetLastError(), kSentinel);
  }
  ASSERT_TRUE(NQelClient::CClientDispatcherTestPeer::IsBroken(NQelClient::GetClientDispatcher()));

  // Refused at once: nobody enters the broken lock again.
  ScopedRule enters(MayNotFire(CountCalls(Hook::EnterCriticalSection)));
  std::uint32_t size = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint64_t another = 0;
  Os::SetLastError(kSentinel);
  EXPECT_EQ(QELC_Shutdown(handle), 0);
  EXPECT_EQ(QELC_GetServerErrorPhrase(handle, nullptr, &size), 0);
  EXPECT_EQ(QELC_GetAddress(handle, KIV_WIDE("127.0.0.1"), 3478, 3, &address, &port), 0);
  EXPECT_EQ(QELC_Free(handle), 0);
  EXPECT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &another), 0);
  EXPECT_EQ(another, 0u);
  EXPECT_EQ(Os::GetLastError(), kSentinel);
  EXPECT_EQ(enters.Calls(), 0u);
  // The instance is still registered; the teardown at exit destroys it.
}

}  // namespace
