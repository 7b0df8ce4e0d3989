/*
 * Exercises single client instances without a dispatcher: one-time initialisation, the shutdown
 * event, reading the stored error phrase, and the argument and state checks of GetAddress. Each
 * address request here is expected to be refused, so no server is needed. The test peer stores a
 * phrase and looks at private state, while seam rules make system calls fail or count them.
 * Several tests also pin the last error, which must either name the cause or stay as the caller
 * left it.
 */
#include "client/client_instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "client_test_peers.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using NQelClient::CClientInstance;
using NQelClient::CClientInstanceTestPeer;
using NQelClient::CClientReference;
using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::FaultCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::OnThisThread;
using Os::Seam::ScopedRule;

// Returns the only reference, so letting it go destroys the instance. With `init` false the
// instance is constructed but not initialised.
CClientReference MakeInstance(bool init = true) {
  CClientReference instance;
  instance.Assign(new (std::nothrow) CClientInstance(7));
  if (instance && init) {
    EXPECT_TRUE(instance->Init());
  }
  return instance;
}

// "Bad Request" has 11 characters: 24 bytes with the terminator.
const Os::WCHAR kPhrase[] = KIV_WIDE("Bad Request");
constexpr std::uint32_t kPhraseBytes = 24;
constexpr Os::WCHAR kUntouched = 0x5A5A;

TEST(ClientInstance, InitOnlyOnce) {
  CClientReference instance = MakeInstance(false);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->GetHandle(), 7u);
  EXPECT_TRUE(instance->Init());
  EXPECT_FALSE(instance->Init());
}

TEST(ClientInstance, ShutdownSignalsForGood) {
  CClientReference instance = MakeInstance(false);
  EXPECT_FALSE(instance->Shutdown());  // not initialised: nothing signalled
  EXPECT_FALSE(CClientInstanceTestPeer::IsCancelled(*instance));
  ASSERT_TRUE(instance->Init());
  EXPECT_TRUE(instance->Shutdown());
  EXPECT_TRUE(instance->Shutdown());
  EXPECT_TRUE(CClientInstanceTestPeer::IsCancelled(*instance));
}

TEST(ClientInstance, ShutdownWithoutAnEvent) {
  CClientReference instance;
  {
    // The rule covers construction and Init alike, and MakeInstance expects Init to succeed even
    // so: the missing event shows only when Shutdown has nothing to signal.
    ScopedRule create(OnThisThread(FailCall(Hook::CreateEventW, 8)));
    instance = MakeInstance();
  }
  EXPECT_FALSE(instance->Shutdown());
}

TEST(ClientInstance, ShutdownLeavesTheSetEventError) {
  CClientReference instance = MakeInstance();
  ScopedRule set(OnThisThread(FailCall(Hook::SetEvent, 6)));
  EXPECT_FALSE(instance->Shutdown());
  EXPECT_EQ(Os::GetLastError(), 6u);
}

// Sizes are in bytes. `sizeOut` is checked on failure too, since that is how a caller with too
// small a buffer learns what it needs.
struct PhraseCase {
  const char* name;
  bool stored;
  bool withBuffer;
  std::uint32_t sizeIn;
  int result;
  std::uint32_t sizeOut;
  bool copied;
};

class ClientInstancePhrase : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(ClientInstancePhrase, SizeContract) {
  const PhraseCase& c = GetParam();
  CClientReference instance = MakeInstance();
  if (c.stored) {
    ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, kPhrase));
  }
  std::vector<Os::WCHAR> buffer(64, kUntouched);
  std::uint32_t size = c.sizeIn;
  Os::SetLastError(0x1234);
  EXPECT_EQ(instance->GetServerErrorPhrase(c.withBuffer ? buffer.data() : nullptr, &size), c.result);
  EXPECT_EQ(size, c.sizeOut);
  // Unchanged even when the buffer is too small: that case is told by the result 0 and the size,
  // not by the last error.
  EXPECT_EQ(Os::GetLastError(), 0x1234u);
  if (c.copied) {
    EXPECT_EQ(std::memcmp(buffer.data(), kPhrase, kPhraseBytes), 0);
    // The 24 bytes fill elements 0 to 11, so element 12 shows that nothing is written past the
    // terminator, even when there is room.
    EXPECT_EQ(buffer[12], kUntouched);
  } else {
    EXPECT_EQ(buffer[0], kUntouched);
  }
}

// With 23 bytes on offer the call returns 0, reports 24 and copies nothing, not even a part; with
// 24 it copies. A null buffer makes it a size query, which succeeds although the size passed in is
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, ClientInstancePhrase,
                         ::testing::Values(PhraseCase{"NoPhrase", false, true, 64, 1, 0, false},
                                           PhraseCase{"NoPhraseNoBuffer", false, false, 64, 1, 0, false},
                                           PhraseCase{"AsksForSize", true, false, 0, 1, kPhraseBytes, false},
                                           PhraseCase{"OneByteShort", true, true, 23, 0, kPhraseBytes, false},
                                           PhraseCase{"ExactFit", true, true, 24, 1, kPhraseBytes, true},
                                           PhraseCase{"Roomy", true, true, 128, 1, kPhraseBytes, true}),
                         TestSupport::CaseName());

// A stored phrase without characters differs from no phrase: it reports 2 bytes, where an instance
// with none reports 0.
TEST(ClientInstance, EmptyPhraseIsALoneTerminator) {
  CClientReference instance = MakeInstance();
  ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, KIV_WIDE("")));
  Os::WCHAR buffer[2] = {kUntouched, kUntouched};
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(instance->GetServerErrorPhrase(buffer, &size), 1);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], kUntouched);
}

TEST(ClientInstance, PhraseNeedsASizePointerButNoInit) {
  CClientReference instance = MakeInstance(false);
  EXPECT_EQ(instance->GetServerErrorPhrase(nullptr, nullptr), 0);
  std::uint32_t size = 99;
  EXPECT_EQ(instance->GetServerErrorPhrase(nullptr, &size), 1);
  EXPECT_EQ(size, 0u);
}

// Each flag chooses between a real pointer and null. A case spoils just one argument, so the
// refusal can be put down to that one.
struct AddressArguments {
  const char* name;
  bool server;
  Os::SOCKET socket;
  bool address;
  bool port;
};

class ClientInstanceAddressArguments : public ::testing::TestWithParam<AddressArguments> {};

TEST_P(ClientInstanceAddressArguments, RefusedBeforeAnythingIsTouched) {
  const AddressArguments& c = GetParam();
  CClientReference instance = MakeInstance();
  ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, kPhrase));
  std::uint32_t address = 0xAAAAAAAA;
  std::uint16_t port = 0xBBBB;
  // Started after the setup, so any locking done there is not counted. Bad arguments are turned
  // away before the lock is entered, which leaves the stored phrase and both outputs as they were.
  ScopedRule enters(MayNotFire(OnThisThread(CountCalls(Hook::EnterCriticalSection))));
  EXPECT_EQ(instance->GetAddress(c.server ? KIV_WIDE("127.0.0.1") : nullptr, 3478, c.socket,
                                 c.address ? &address : nullptr, c.port ? &port : nullptr),
            0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(enters.Calls(), 0u);
  EXPECT_TRUE(CClientInstanceTestPeer::HasPhrase(*instance));
  EXPECT_EQ(address, 0xAAAAAAAAu);
  EXPECT_EQ(port, 0xBBBB);
}

// Only has to differ from INVALID_SOCKET, as the calls given it are expected to fail for another
// reason.
constexpr Os::SOCKET kSomeSocket = 3;

INSTANTIATE_TEST_SUITE_P(Cases, ClientInstanceAddressArguments,
                         ::testing::Values(AddressArguments{"NoServer", false, kSomeSocket, true, true},
                                           AddressArguments{"InvalidSocket", true, Os::INVALID_SOCKET, true, true},
                                           AddressArguments{"NoAddress", true, kSomeSocket, false, true},
                                           AddressArguments{"NoPort", true, kSomeSocket, true, false}),
                         TestSupport::CaseName());

TEST(ClientInstance, AddressNeedsAnInitialisedInstance) {
  CClientReference instance = MakeInstance(false);
  ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, kPhrase));
  std::uint32_t address;
  std::uint16_t port;
  EXPECT_EQ(instance->GetAddress(KIV_WIDE("127.0.0.1"), 3478, kSomeSocket, &address, &port), 0);
  // Not the error of the bad-argument cases: here the arguments are good and the instance's state
  // is wrong.
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
  EXPECT_TRUE(CClientInstanceTestPeer::HasPhrase(*instance));
}

TEST(ClientInstance, BrokenLock) {
  CClientReference instance;
  {
    // The failure is injected during construction only. The calls after this block still fail, so
    // an instance whose lock could not be made stays unusable, and Init does not repair it.
    ScopedRule init(OnThisThread(FailCall(Hook::InitializeCriticalSectionAndSpinCount, 8, 0, 0, 1)));
    instance = MakeInstance(false);
  }
  ASSERT_TRUE(instance);
  EXPECT_FALSE(instance->Init());
  EXPECT_FALSE(instance->Shutdown());
  std::uint32_t size = 0;
  // On an instance with a working lock this size query returns 1 even before Init.
  EXPECT_EQ(instance->GetServerErrorPhrase(nullptr, &size), 0);
  std::uint32_t address;
  std::uint16_t port;
  Os::SetLastError(0);
  EXPECT_EQ(instance->GetAddress(KIV_WIDE("127.0.0.1"), 3478, kSomeSocket, &address, &port), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
}

TEST(ClientInstance, DestructionKeepsLastError) {
  CClientReference instance = MakeInstance();
  ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, kPhrase));
  // Destroying the instance closes its event, which this makes fail with 6. The 87 set next must
  // outlast that cleanup.
  ScopedRule close(OnThisThread(FailCall(Hook::CloseHandle, 6)));
  Os::SetLastError(87);
  instance.Release();
  EXPECT_EQ(Os::GetLastError(), 87u);
}

}  // namespace
