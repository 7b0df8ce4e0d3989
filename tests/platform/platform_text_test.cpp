// Code-page conversion as the strings and the codec rely on it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os.h"
#include "runtime/strings.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using Os::WCHAR;

TEST(CodePageConversion, ExplicitCountKeepsEveryNul) {
  const char bytes[] = {'a', 0, 'b', 0};
  WCHAR out[8] = {};
  ASSERT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, bytes, 4, nullptr, 0), 4);
  ASSERT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, bytes, 4, out, 8), 4);
  EXPECT_EQ(out[0], WCHAR('a'));
  EXPECT_EQ(out[1], WCHAR(0));
  EXPECT_EQ(out[2], WCHAR('b'));
  EXPECT_EQ(out[3], WCHAR(0));
}

TEST(CodePageConversion, TerminatedCountIncludesTerminator) {
  EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(Os::WideCharToMultiByte(Os::CP_UTF8, 0, KIV_WIDE("abc"), -1, nullptr, 0, nullptr, nullptr), 4);
}

struct InvalidCase {
  const char* name;
  const char* bytes;
  int count;
};

class InvalidUtf8 : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidUtf8, FailsStrictAndReplacesLenient) {
  const InvalidCase& c = GetParam();
  Os::SetLastError(0);
  EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, c.bytes, c.count, nullptr, 0), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NO_UNICODE_TRANSLATION);
  WCHAR out[16] = {};
  const int n = Os::MultiByteToWideChar(Os::CP_UTF8, 0, c.bytes, c.count, out, 16);
  ASSERT_GT(n, 0);
  bool replaced = false;
  for (int i = 0; i < n; ++i) replaced = replaced || out[i] == WCHAR(0xFFFD);
  EXPECT_TRUE(replaced);
}

INSTANTIATE_TEST_SUITE_P(Sequences, InvalidUtf8,
                         ::testing::Values(InvalidCase{"lone_continuation", "a\x80z", 3},
                                           InvalidCase{"truncated_two_byte", "a\xC3", 2},
                                           InvalidCase{"overlong", "\xC0\xAF", 2},
                                           InvalidCase{"surrogate", "\xED\xA0\x80", 3},
                                           InvalidCase{"beyond_unicode", "\xF4\x90\x80\x80", 4},
                                           InvalidCase{"ff_byte", "\xFF", 1}),
                         TestSupport::CaseName());

TEST(CodePageConversion, SupplementaryPlaneRoundTrips) {
  const char* text = "x\xF0\x9F\x98\x80y";  // U+1F600 between two letters
  WCHAR wide[8] = {};
  ASSERT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, Os::MB_ERR_INVALID_CHARS, text, -1, wide, 8), 5);
  EXPECT_EQ(wide[1], WCHAR(0xD83D));
  EXPECT_EQ(wide[2], WCHAR(0xDE00));
  char back[16] = {};
  ASSERT_EQ(Os::WideCharToMultiByte(Os::CP_UTF8, 0, wide, -1, back, 16, nullptr, nullptr), 7);
  EXPECT_STREQ(back, text);
}

TEST(CodePageConversion, TooSmallOutputFails) {
  WCHAR out[2];
  Os::SetLastError(0);
  EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "abc", -1, out, 2), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INSUFFICIENT_BUFFER);
}

TEST(Seam, FailsAndRestoresAConversion) {
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::MultiByteToWideChar, 1234, 0, 1, 1));
    EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "a", -1, nullptr, 0), 2);  // skipped
    Os::SetLastError(0);
    EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "a", -1, nullptr, 0), 0);
    EXPECT_EQ(Os::GetLastError(), 1234u);
    EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "a", -1, nullptr, 0), 2);  // used up
    EXPECT_EQ(rule.Calls(), 3u);
    EXPECT_EQ(rule.Injections(), 1u);
  }
  EXPECT_EQ(Os::MultiByteToWideChar(Os::CP_UTF8, 0, "a", -1, nullptr, 0), 2);
}

TEST(Seam, FailsAllocation) {
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::MemAlloc, Os::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(Os::MemAlloc(16), nullptr);
}

}  // namespace
