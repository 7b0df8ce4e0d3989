// Random bytes: the provider order, the release of every context, and the
// GUID source that stands in when no provider works.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/os_random.h"
#include "runtime/random.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::ScopedRule;

TEST(GenerateRandomBytes, MissingBufferOrLengthAcquiresNothing) {
  ScopedRule acquires(MayNotFire(CountCalls(Hook::CryptAcquireContextW)));
  unsigned char buffer[4];
  EXPECT_EQ(KivRT::GenerateRandomBytes(nullptr, 16), 0);
  EXPECT_EQ(KivRT::GenerateRandomBytes(buffer, 0), 0);
  EXPECT_EQ(acquires.Calls(), 0u);
}

TEST(GenerateRandomBytes, FillsDifferentBytesEachTime) {
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_NE(KivRT::GenerateRandomBytes(a, sizeof a), 0);
  ASSERT_NE(KivRT::GenerateRandomBytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// POSIX serves the named hardware provider from the kernel; Windows systems
// (and Wine) normally do not have it installed, so there the fallback fails.
#if defined(_WIN32)
constexpr bool kNamedProviderInstalled = false;
#else
constexpr bool kNamedProviderInstalled = true;
#endif

struct ProviderCase {
  const char* name;
  int failingAcquires;  // of the two attempts, counted from the first
  bool generateFails;
  int expected;
  unsigned acquires;
  unsigned releases;
  Os::DWORD lastError;
};

class ProviderOrder : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderOrder, TriesInOrderAndReleasesWhatItAcquired) {
  ProviderCase c = GetParam();
  if (c.failingAcquires == 1 && !kNamedProviderInstalled) {
    c.expected = 0;
    c.releases = 0;
    c.lastError = 0;  // whatever the system's own refusal was
  }
  // Only the failures a case names are installed.
  std::optional<ScopedRule> firstFails, secondFails, generateFails;
  if (c.failingAcquires >= 1) firstFails.emplace(FailCall(Hook::CryptAcquireContextW, Os::NTE_PROV_TYPE_NOT_DEF, 0, 0, 1));
  if (c.failingAcquires >= 2) secondFails.emplace(FailCall(Hook::CryptAcquireContextW, Os::NTE_BAD_KEYSET, 0, 1, 1));
  if (c.generateFails) generateFails.emplace(FailCall(Hook::CryptGenRandom, Os::ERROR_INVALID_PARAMETER));
  // Newer than the failures, so these see the failed calls too.
  ScopedRule acquires(CountCalls(Hook::CryptAcquireContextW));
  ScopedRule releases(MayNotFire(CountCalls(Hook::CryptReleaseContext)));
  unsigned char buffer[16];
  Os::SetLastError(0);
  EXPECT_EQ(KivRT::GenerateRandomBytes(buffer, sizeof buffer), c.expected);
  EXPECT_EQ(acquires.Calls(), c.acquires);
  EXPECT_EQ(releases.Calls(), c.releases);
  if (c.expected == 0 && c.lastError != 0) {
    EXPECT_EQ(Os::GetLastError(), c.lastError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderOrder,
    ::testing::Values(ProviderCase{"Default", 0, false, 1, 1, 1, 0},
                      ProviderCase{"NamedAfterDefault", 1, false, 1, 2, 1, 0},
                      ProviderCase{"Neither", 2, false, 0, 2, 0, Os::NTE_BAD_KEYSET},
                      ProviderCase{"GenerationFails", 0, true, 0, 1, 1, Os::ERROR_INVALID_PARAMETER}),
    TestSupport::CaseName());

TEST(Guid, IsVersionFourAndUnique) {
  Os::GUID a{}, b{};
  ASSERT_EQ(Os::CoCreateGuid(&a), Os::S_OK);
  ASSERT_EQ(Os::CoCreateGuid(&b), Os::S_OK);
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(Guid, WorksWhenNoProviderDoes) {
  ScopedRule noProvider(FailCall(Hook::CryptAcquireContextW, Os::NTE_PROV_TYPE_NOT_DEF));
  unsigned char buffer[16];
  EXPECT_EQ(KivRT::GenerateRandomBytes(buffer, sizeof buffer), 0);
  Os::GUID guid{};
  EXPECT_EQ(Os::CoCreateGuid(&guid), Os::S_OK);
}

}  // namespace
