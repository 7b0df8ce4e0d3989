// The exported functions as a host calls them, on the library's own
// dispatcher.
#include "qelclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client_test_peers.h"
#include "runtime/strings.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using NQelClient::CClientDispatcherTestPeer;
using NQelClient::CClientInstanceTestPeer;
using NQelClient::CClientReference;
using NQelClient::GetClientDispatcher;
using Os::Seam::FailCall;
using Os::Seam::FaultCall;
using Os::Seam::Hook;
using Os::Seam::OnThisThread;
using Os::Seam::ScopedRule;

constexpr Os::DWORD kSentinel = 0x0BADF00D;
constexpr std::uint64_t kMax = ~std::uint64_t{0};
const QELC_WCHAR kServer[] = KIV_WIDE("127.0.0.1");
const QELC_WCHAR kPhrase[] = KIV_WIDE("Bad Request");  // 11 characters
// Never a socket of this process.
constexpr QELC_SOCKET kStrangeSocket = 0x7FFFFF0;

// Every test starts with an empty table and the counter at 0, as after load,
// and frees what it created.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CClientDispatcherTestPeer::Count(GetClientDispatcher()), 0u);
    CClientDispatcherTestPeer::SetLastHandle(GetClientDispatcher(), 0);
  }
  void TearDown() override {
    for (std::uint64_t handle : m_handles) QELC_Free(handle);
  }
  std::uint64_t Init() {
    std::uint64_t handle = 0;
    EXPECT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &handle), 1);
    if (handle != 0) m_handles.push_back(handle);
    return handle;
  }
  static void StorePhrase(std::uint64_t handle, const QELC_WCHAR* text) {
    CClientReference instance;
    ASSERT_TRUE(GetClientDispatcher().FindClient(handle, &instance));
    ASSERT_TRUE(CClientInstanceTestPeer::SetPhrase(*instance, text));
  }
  static std::uint32_t PhraseSize(std::uint64_t handle) {
    std::uint32_t size = 0xFFFF;
    EXPECT_EQ(QELC_GetServerErrorPhrase(handle, nullptr, &size), 1);
    return size;
  }

  std::vector<std::uint64_t> m_handles;
};

struct InitArguments {
  std::uint32_t version;
  bool handlePointer;
};

class ExportsInitArguments : public Exports, public ::testing::WithParamInterface<InitArguments> {};

TEST_P(ExportsInitArguments, RefusedWith87) {
  std::uint64_t handle = 0x1122334455667788;
  Os::SetLastError(kSentinel);
  EXPECT_EQ(QELC_Init(GetParam().version, GetParam().handlePointer ? &handle : nullptr), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(handle, 0x1122334455667788u);
  EXPECT_EQ(CClientDispatcherTestPeer::Count(GetClientDispatcher()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportsInitArguments,
                         ::testing::Values(InitArguments{14, true}, InitArguments{16, true}, InitArguments{0, true},
                                           InitArguments{0xFFFFFFFF, true}, InitArguments{15, false},
                                           InitArguments{14, false}));

TEST_F(Exports, HandlesInSequenceNeverReused) {
  EXPECT_EQ(Init(), 1u);
  EXPECT_EQ(Init(), 2u);
  EXPECT_EQ(QELC_Free(1), 1);
  EXPECT_EQ(Init(), 3u);
}

TEST_F(Exports, WrapAroundRefusesAHandleInUse) {
  ASSERT_EQ(Init(), 1u);
  CClientDispatcherTestPeer::SetLastHandle(GetClientDispatcher(), kMax);
  // The new instance was built (its event creation may leave a value) and
  // destroyed again; the one registered under 1 is untouched.
  std::uint64_t handle = 0;
  EXPECT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &handle), 0);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(QELC_Shutdown(1), 1);
  EXPECT_EQ(Init(), 2u);
}

struct AllocationCase {
  const char* name;
  unsigned skip;  // the instance is the first allocation, its node the second
};

class ExportsAllocationFailure : public Exports, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(ExportsAllocationFailure, UsesUpTheHandle) {
  ASSERT_EQ(Init(), 1u);
  {
    ScopedRule failure(OnThisThread(FailCall(Hook::ObjectAlloc, Os::ERROR_NOT_ENOUGH_MEMORY, 0, GetParam().skip, 1)));
    std::uint64_t handle = 0;
    EXPECT_EQ(QELC_Init(QELC_INTERFACE_VERSION, &handle), 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(failure.Injections(), 1u);
  }
  EXPECT_EQ(QELC_Shutdown(2), 0);
  EXPECT_EQ(Init(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportsAllocationFailure,
                         ::testing::Values(AllocationCase{"Instance", 0}, AllocationCase{"Node", 1}),
                         TestSupport::CaseName());

// An unknown handle is looked up before anything else: the other arguments
// may be anything and the last-error value stays as it was.
enum class Call { Shutdown, Free, GetAddress, GetServerErrorPhrase };

int Invoke(Call call, std::uint64_t handle) {
  switch (call) {
    case Call::Shutdown: return QELC_Shutdown(handle);
    case Call::Free: return QELC_Free(handle);
    case Call::GetAddress: return QELC_GetAddress(handle, nullptr, 0, QELC_INVALID_SOCKET, nullptr, nullptr);
    case Call::GetServerErrorPhrase: return QELC_GetServerErrorPhrase(handle, nullptr, nullptr);
  }
  return -1;
}

struct UnknownCase {
  Call call;
  std::uint64_t handle;
};

class ExportsUnknownHandle : public Exports, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(ExportsUnknownHandle, FailsWithoutALastError) {
  ASSERT_EQ(Init(), 1u);
  ASSERT_EQ(Init(), 2u);
  ASSERT_EQ(QELC_Free(2), 1);  // a freed handle is unknown too
  Os::SetLastError(kSentinel);
  EXPECT_EQ(Invoke(GetParam().call, GetParam().handle), 0);
  EXPECT_EQ(Os::GetLastError(), kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportsUnknownHandle,
                         ::testing::ValuesIn(std::vector<UnknownCase>{
                             {Call::Shutdown, 0}, {Call::Free, 0}, {Call::GetAddress, 0}, {Call::GetServerErrorPhrase, 0},
                             {Call::Shutdown, 2}, {Call::Free, 2}, {Call::GetAddress, 2}, {Call::GetServerErrorPhrase, 2},
                             {Call::GetAddress, 0x100000001ull}, {Call::GetServerErrorPhrase, kMax}}));

TEST_F(Exports, FreeAndShutdownOfAFreedHandle) {
  const std::uint64_t handle = Init();
  EXPECT_EQ(QELC_Shutdown(handle), 1);
  EXPECT_EQ(QELC_Shutdown(handle), 1);
  EXPECT_EQ(QELC_Free(handle), 1);
  EXPECT_EQ(QELC_Free(handle), 0);
  EXPECT_EQ(QELC_Shutdown(handle), 0);
}

TEST_F(Exports, FreshInstanceHasNoPhrase) {
  const std::uint64_t handle = Init();
  QELC_WCHAR buffer[4] = {0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A};
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(QELC_GetServerErrorPhrase(handle, buffer, &size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer[0], 0x5A5A);
}

struct PhraseCase {
  bool withBuffer;
  std::uint32_t sizeIn;
  int result;
  bool copied;
};

class ExportsPhrase : public Exports, public ::testing::WithParamInterface<PhraseCase> {};

TEST_P(ExportsPhrase, SizeContract) {
  const PhraseCase& c = GetParam();
  const std::uint64_t handle = Init();
  StorePhrase(handle, kPhrase);
  std::vector<QELC_WCHAR> buffer(32, 0x5A5A);
  std::uint32_t size = c.sizeIn;
  EXPECT_EQ(QELC_GetServerErrorPhrase(handle, c.withBuffer ? buffer.data() : nullptr, &size), c.result);
  EXPECT_EQ(size, 24u);
  if (c.copied) {
    EXPECT_EQ(std::memcmp(buffer.data(), kPhrase, sizeof kPhrase), 0);
  } else {
    EXPECT_EQ(buffer[0], 0x5A5A);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportsPhrase,
                         ::testing::Values(PhraseCase{false, 0, 1, false}, PhraseCase{true, 23, 0, false},
                                           PhraseCase{true, 24, 1, true}, PhraseCase{true, 64, 1, true}));

struct AddressArguments {
  const QELC_WCHAR* server;
  QELC_SOCKET socket;
  bool address;
  bool port;
};

class ExportsAddressArguments : public Exports, public ::testing::WithParamInterface<AddressArguments> {};

TEST_P(ExportsAddressArguments, RefusedWith87KeepingThePhrase) {
  const AddressArguments& c = GetParam();
  const std::uint64_t handle = Init();
  StorePhrase(handle, kPhrase);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  EXPECT_EQ(QELC_GetAddress(handle, c.server, 3478, c.socket, c.address ? &address : nullptr, c.port ? &port : nullptr), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(PhraseSize(handle), 24u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportsAddressArguments,
                         ::testing::Values(AddressArguments{nullptr, kStrangeSocket, true, true},
                                           AddressArguments{kServer, QELC_INVALID_SOCKET, true, true},
                                           AddressArguments{kServer, kStrangeSocket, false, true},
                                           AddressArguments{kServer, kStrangeSocket, true, false}));

TEST_F(Exports, RequestThatPassesItsChecksClearsThePhrase) {
  const std::uint64_t handle = Init();
  StorePhrase(handle, kPhrase);
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  EXPECT_EQ(QELC_GetAddress(handle, kServer, 3478, kStrangeSocket, &address, &port), 0);
  EXPECT_EQ(PhraseSize(handle), 0u);
}

TEST_F(Exports, BrokenInstanceLock) {
  const std::uint64_t handle = Init();
  {
    // The dispatcher's lock is entered first, the instance's second.
    ScopedRule fault(OnThisThread(FaultCall(Hook::EnterCriticalSection, 1, 1)));
    std::uint32_t size = 0;
    EXPECT_EQ(QELC_GetServerErrorPhrase(handle, nullptr, &size), 0);
    EXPECT_EQ(fault.Injections(), 1u);
  }
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  Os::SetLastError(0);
  EXPECT_EQ(QELC_GetAddress(handle, kServer, 3478, kStrangeSocket, &address, &port), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
  EXPECT_EQ(QELC_Shutdown(handle), 0);
  std::uint32_t size = 0;
  EXPECT_EQ(QELC_GetServerErrorPhrase(handle, nullptr, &size), 0);
  EXPECT_EQ(QELC_Free(handle), 1);
  EXPECT_EQ(QELC_Free(handle), 0);
}

}  // namespace
