// CUnicodeString and CAnsiString: exact sizes, states, and that failed steps
// leave the string as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/os.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CAnsiString;
using KivRT::CUnicodeString;
using Os::WCHAR;
using WString = std::basic_string<WCHAR>;

// Checks the wide and the 8-bit string type against exact buffer sizes in bytes, terminator
// included, so wide "abc" takes 8 and 8-bit "abc" takes 4. Having no buffer and holding an empty
// text are separate states throughout. The failure tests share one table layout: a row names the
// platform call to break, how many calls to let pass first and the operation to run. Most rows
// then expect the old text, while a failed conversion only has to leave something readable.
WString Text(const CUnicodeString& s) { return WString(s.GetString()); }

// A string's observable state, to compare before and after a failed step.
struct Snapshot {
  bool isNull;
  std::uint32_t size;
  // A copy, so it stays good when the string's buffer is moved or freed.
  WString text;
  const WCHAR* buffer;
};
Snapshot Take(const CUnicodeString& s) { return {s.IsNull(), s.GetSize(), Text(s), s.GetBuffer()}; }
void ExpectSame(const Snapshot& before, const CUnicodeString& s) {
  EXPECT_EQ(before.isNull, s.IsNull());
  EXPECT_EQ(before.size, s.GetSize());
  EXPECT_EQ(before.text, Text(s));
}

TEST(UnicodeString, NewStringHasNoBuffer) {
  CUnicodeString s;
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.GetSize(), 0u);
  EXPECT_EQ(s.GetLength(), 0u);
  // GetString gives a readable empty text even without a buffer, so callers need no null check;
  // GetBuffer shows the real state.
  ASSERT_NE(s.GetString(), nullptr);
  EXPECT_EQ(s.GetString()[0], WCHAR(0));
  EXPECT_EQ(s.GetBuffer(), nullptr);
}

struct AssignCase {
  const char* name;
  const WCHAR* text;
  // Bytes, including the two of the terminator.
  std::uint32_t size;
  // WCHAR units without the terminator, so a surrogate pair counts as 2.
  std::uint32_t length;
};

class UnicodeAssign : public ::testing::TestWithParam<AssignCase> {};

TEST_P(UnicodeAssign, SizesExactly) {
  const AssignCase& c = GetParam();
  CUnicodeString s;
  // A longer text goes first, so the size has to shrink to fit and nothing of the old text may
  // show.
  ASSERT_TRUE(s.Assign(KIV_WIDE("previous text that is longer")));
  ASSERT_TRUE(s.Assign(c.text));
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.GetSize(), c.size);
  EXPECT_EQ(s.GetLength(), c.length);
  EXPECT_EQ(Text(s), WString(c.text));
}

// The one emoji of Surrogates takes two units, which with the terminator makes (2 + 1) * 2 = 6
// bytes. Empty still has a buffer of 2 bytes and so is not null.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeAssign,
                         ::testing::Values(AssignCase{"Empty", KIV_WIDE(""), 2, 0},
                                           AssignCase{"One", KIV_WIDE("x"), 4, 1},
                                           AssignCase{"Three", KIV_WIDE("abc"), 8, 3},
                                           AssignCase{"Surrogates", KIV_WIDE("\U0001F600"), 6, 2}),
                         TestSupport::CaseName());

TEST(UnicodeString, AppendGrowsToExactSize) {
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("abc")));
  EXPECT_EQ(s.GetSize(), 8u);
  ASSERT_TRUE(s.Append(KIV_WIDE("de")));
  // Five characters and the terminator: (5 + 1) * 2 = 12, with no spare room for later appends.
  EXPECT_EQ(s.GetSize(), 12u);
  EXPECT_EQ(Text(s), WString(KIV_WIDE("abcde")));
}

TEST(UnicodeString, AppendEdgeCases) {
  CUnicodeString s;
  ASSERT_TRUE(s.Append(nullptr));
  EXPECT_TRUE(s.IsNull());  // null appends nothing, not even a buffer
  ASSERT_TRUE(s.Append(KIV_WIDE("")));
  EXPECT_EQ(s.GetSize(), 2u);  // no buffer yet: same as Assign
  ASSERT_TRUE(s.Append(KIV_WIDE("ab")));
  ASSERT_TRUE(s.Append(nullptr));
  // With text present, appending null leaves both the text and the size of (2 + 1) * 2 = 6 alone.
  EXPECT_EQ(Text(s), WString(KIV_WIDE("ab")));
  EXPECT_EQ(s.GetSize(), 6u);
}

TEST(UnicodeString, SourceInsideOwnBuffer) {
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("abc")));
  // Growing the buffer may move it, so the source has to be secured before the old memory is given
  // up.
  ASSERT_TRUE(s.Append(s.GetString()));
  EXPECT_EQ(Text(s), WString(KIV_WIDE("abcabc")));
  // Offset 4 of "abcabc" is "bc", so only the tail is added.
  ASSERT_TRUE(s.Append(s.GetString() + 4));
  EXPECT_EQ(Text(s), WString(KIV_WIDE("abcabcbc")));
  // Offset 5 of "abcabcbc" is "cbc". Source and target overlap, and the size drops to (3 + 1) * 2
  // = 8.
  ASSERT_TRUE(s.Assign(s.GetString() + 5));
  EXPECT_EQ(Text(s), WString(KIV_WIDE("cbc")));
  EXPECT_EQ(s.GetSize(), 8u);
  ASSERT_TRUE(s.Assign(s.GetString()));
  EXPECT_EQ(Text(s), WString(KIV_WIDE("cbc")));
}

TEST(UnicodeString, AssignNullFreesBuffer) {
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("text")));
  ASSERT_TRUE(s.Assign(nullptr));
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.GetSize(), 0u);
  // Refilled before each way of emptying, so that every one of them has a buffer to release.
  ASSERT_TRUE(s.Assign(KIV_WIDE("text")));
  ASSERT_TRUE(s.AssignMultiByte(nullptr));
  EXPECT_TRUE(s.IsNull());
  ASSERT_TRUE(s.Assign(KIV_WIDE("text")));
  s.Clear();
  EXPECT_TRUE(s.IsNull());
}

struct AllocateCase {
  const char* name;
  // Bytes, not characters; an odd number cannot hold whole WCHAR units.
  std::uint32_t size;
  bool ok;
};

class UnicodeAllocate : public ::testing::TestWithParam<AllocateCase> {};

TEST_P(UnicodeAllocate, AcceptsOnlyEvenNonZeroSizes) {
  const AllocateCase& c = GetParam();
  CUnicodeString s;
  // Six characters and the terminator make 14 bytes, the size that the Same case asks for.
  ASSERT_TRUE(s.Assign(KIV_WIDE("abcdef")));
  const Snapshot before = Take(s);
  EXPECT_EQ(s.Allocate(c.size) != 0, c.ok);
  if (!c.ok) {
    ExpectSame(before, s);
    return;
  }
  EXPECT_EQ(s.GetSize(), c.size);
  // The old contents stay up to the smaller size.
  const std::uint32_t kept = std::min<std::uint32_t>(c.size / 2, 7);
  EXPECT_EQ(std::memcmp(s.GetBuffer(), KIV_WIDE("abcdef"), kept * sizeof(WCHAR)), 0);
  EXPECT_LE(s.GetLength(), c.size / 2);  // safe to read even unterminated
}

INSTANTIATE_TEST_SUITE_P(Cases, UnicodeAllocate,
                         ::testing::Values(AllocateCase{"Zero", 0, false}, AllocateCase{"Odd", 7, false},
                                           AllocateCase{"Shrink", 4, true}, AllocateCase{"Same", 14, true},
                                           AllocateCase{"Grow", 64, true}),
                         TestSupport::CaseName());

TEST(UnicodeString, ReserveKeepsLeadingCharacters) {
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("abcde")));
  // Reserve counts characters and adds the terminator: 2 gives (2 + 1) * 2 = 6 bytes, and the text
  // is cut to fit.
  ASSERT_TRUE(s.Reserve(2));
  EXPECT_EQ(s.GetSize(), 6u);
  EXPECT_EQ(Text(s), WString(KIV_WIDE("ab")));
  CUnicodeString fresh;
  // Zero characters still need a terminator, so this makes a buffer where Allocate(0) would
  // refuse.
  ASSERT_TRUE(fresh.Reserve(0));
  EXPECT_EQ(fresh.GetSize(), 2u);
  EXPECT_EQ(fresh.GetLength(), 0u);
  // In 32 bits the size would wrap round to 2, and a tiny buffer would pass for a huge one.
  EXPECT_FALSE(fresh.Reserve(0x80000000u));  // 2n + 2 bytes would not fit 32 bits
  EXPECT_EQ(fresh.GetSize(), 2u);
}

TEST(UnicodeString, Swap) {
  CUnicodeString a, b;
  ASSERT_TRUE(a.Assign(KIV_WIDE("first")));
  EXPECT_FALSE(a.Swap(nullptr));
  EXPECT_EQ(Text(a), WString(KIV_WIDE("first")));
  // Swapping with itself must not lose the buffer.
  ASSERT_TRUE(a.Swap(&a));
  EXPECT_EQ(Text(a), WString(KIV_WIDE("first")));
  EXPECT_EQ(a.GetSize(), 12u);
  ASSERT_TRUE(a.Swap(&b));
  // The missing buffer moves across as well: the string becomes null, not merely empty.
  EXPECT_TRUE(a.IsNull());
  EXPECT_EQ(Text(b), WString(KIV_WIDE("first")));
  EXPECT_EQ(b.GetSize(), 12u);
}

TEST(UnicodeString, CodePageIsTheAnsiCodePage) {
  CUnicodeString s;
  CAnsiString a;
  EXPECT_EQ(s.GetCodePage(), Os::GetACP());
  EXPECT_EQ(a.GetCodePage(), Os::GetACP());
}

struct MultiByteCase {
  const char* name;
  const char* bytes;
  // -1 picks the default code page.
  int codePage;
  const WCHAR* expected;
};

class UnicodeAssignMultiByte : public ::testing::TestWithParam<MultiByteCase> {};

TEST_P(UnicodeAssignMultiByte, Converts) {
  const MultiByteCase& c = GetParam();
  CUnicodeString s;
  ASSERT_TRUE(s.AssignMultiByte(c.bytes, c.codePage));
  EXPECT_EQ(Text(s), WString(c.expected));
  // The size follows the converted text, not the input: TwoByte has three source bytes but two
  // units, so (2 + 1) * 2 = 6.
  EXPECT_EQ(s.GetSize(), (WString(c.expected).size() + 1) * 2);
}

// UTF-8 goes with flags 0: Windows refuses MB_PRECOMPOSED for it, and invalid
// bytes become U+FFFD instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeAssignMultiByte,
    ::testing::Values(MultiByteCase{"Ascii", "abc", 65001, KIV_WIDE("abc")},
                      MultiByteCase{"Empty", "", 65001, KIV_WIDE("")},
                      MultiByteCase{"TwoByte", "h\xC3\xA9", 65001, KIV_WIDE("h\u00E9")},
                      MultiByteCase{"Astral", "\xF0\x9F\x98\x80", 65001, KIV_WIDE("\U0001F600")},
                      MultiByteCase{"InvalidReplaced", "a\xFF" "b", 65001, KIV_WIDE("a\uFFFDb")},
                      MultiByteCase{"DefaultAscii", "plain", -1, KIV_WIDE("plain")}),
    TestSupport::CaseName());

// The default code page is the ANSI one, converted with MB_PRECOMPOSED. Only
// Windows has an ANSI code page other than UTF-8.
TEST(UnicodeString, DefaultCodePageUsesAnsiPrecomposed) {
#if defined(_WIN32)
  const unsigned acp = Os::GetACP();
  if (acp == Os::CP_UTF8) GTEST_SKIP() << "the ANSI code page of this system is UTF-8";
  // What the bytes above 0x7F mean depends on the system's code page, so the expected text is
  // computed on the spot and not written out.
  const char text[] = "caf\xE9 \xC0 la";
  WCHAR expected[32] = {};
  // A length of -1 converts up to and including the terminator, which leaves the expected text
  // terminated.
  ASSERT_GT(Os::MultiByteToWideChar(acp, Os::MB_PRECOMPOSED, text, -1, expected, 32), 0);
  CUnicodeString s;
  ASSERT_TRUE(s.AssignMultiByte(text, -1));
  EXPECT_EQ(Text(s), WString(expected));
  // Naming the code page must give the same text as leaving it to the default.
  CUnicodeString explicitAcp;
  ASSERT_TRUE(explicitAcp.AssignMultiByte(text, static_cast<int>(acp)));
  EXPECT_EQ(Text(explicitAcp), WString(expected));
#else
  GTEST_SKIP() << "on POSIX the ANSI code page is UTF-8, converted with flags 0";
#endif
}

// Each operation under an injected failure of one platform call: zero result
// and the old text kept, or (second conversion call) a string safe to read.
template <typename String>
struct StringFailureCase {
  const char* name;
  Hook call;
  // Matching calls to let through before the failure; 1 reaches the second call of a
  // measure-then-convert pair.
  unsigned skip;
  // A plain function pointer, so the table's lambdas cannot capture anything.
  int (*operation)(String&);
  // False where the failure comes after the buffer has already been resized for the new text.
  bool keepsOld;
};
using FailureCase = StringFailureCase<CUnicodeString>;

class UnicodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnicodeFailure, LeavesStringUsable) {
  const FailureCase& c = GetParam();
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("old text")));
  const Snapshot before = Take(s);
  // Cleared so that the later check can only see the error of the injected failure.
  Os::SetLastError(0);
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(c.call, Os::ERROR_NOT_ENOUGH_MEMORY, 0, c.skip, 1));
    EXPECT_EQ(c.operation(s), 0);
    // One injection proves that the operation really reached the call; otherwise the case would
    // test nothing.
    EXPECT_EQ(rule.Injections(), 1u);
  }
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);  // what the failed call left
  if (c.keepsOld) {
    ExpectSame(before, s);
  } else {
    // The text and its terminator must lie within the buffer. Without a buffer, the 2 bytes of an
    // empty text are the limit.
    EXPECT_LE(s.GetLength() * 2 + 2, s.GetSize() == 0 ? 2 : s.GetSize());
  }
}

// AssignOwnText breaks MemAlloc because a source inside the string's own buffer takes a separate
// allocation. Allocate shrinks from 18 bytes to 4, which shows that giving memory back can fail as
// well. MeasureMultiByte fails before anything is touched, while ConvertMultiByte fails with the
// buffer already resized.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeFailure,
    ::testing::Values(
        FailureCase{"Assign", Hook::MemRealloc, 0, [](CUnicodeString& s) { return s.Assign(KIV_WIDE("a longer new text")); }, true},
        FailureCase{"AssignOwnText", Hook::MemAlloc, 0, [](CUnicodeString& s) { return s.Assign(s.GetString() + 2); }, true},
        FailureCase{"Append", Hook::MemRealloc, 0, [](CUnicodeString& s) { return s.Append(KIV_WIDE(" and more")); }, true},
        FailureCase{"Reserve", Hook::MemRealloc, 0, [](CUnicodeString& s) { return s.Reserve(100); }, true},
        FailureCase{"Allocate", Hook::MemRealloc, 0, [](CUnicodeString& s) { return s.Allocate(4); }, true},
        FailureCase{"MeasureMultiByte", Hook::MultiByteToWideChar, 0, [](CUnicodeString& s) { return s.AssignMultiByte("new", 65001); }, true},
        FailureCase{"AllocateMultiByte", Hook::MemRealloc, 0, [](CUnicodeString& s) { return s.AssignMultiByte("new", 65001); }, true},
        FailureCase{"ConvertMultiByte", Hook::MultiByteToWideChar, 1, [](CUnicodeString& s) { return s.AssignMultiByte("new", 65001); }, false},
        FailureCase{"AssignFormat", Hook::MemRealloc, 0, [](CUnicodeString& s) { return KivRT::AssignFormat<101>(s, KIV_WIDE("%u"), 12345u); }, true},
        FailureCase{"AppendFormat", Hook::MemRealloc, 0, [](CUnicodeString& s) { return KivRT::AppendFormat<65>(s, KIV_WIDE("%u"), 12345u); }, true}),
    TestSupport::CaseName());

// ---- CAnsiString

TEST(AnsiString, NewAndAssign) {
  CAnsiString s;
  EXPECT_TRUE(s.IsNull());
  EXPECT_STREQ(s.GetString(), "");
  ASSERT_TRUE(s.Assign("abc"));
  EXPECT_EQ(s.GetSize(), 4u);
  EXPECT_STREQ(s.GetString(), "abc");
  ASSERT_TRUE(s.Assign(""));
  // An empty text keeps one byte for the terminator, unlike null, which has no buffer and size 0.
  EXPECT_EQ(s.GetSize(), 1u);
  EXPECT_FALSE(s.IsNull());
  ASSERT_TRUE(s.Assign(nullptr));
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.GetSize(), 0u);
}

TEST(AnsiString, AllocateAndReserve) {
  CAnsiString s;
  EXPECT_FALSE(s.Allocate(0));
  EXPECT_TRUE(s.IsNull());
  ASSERT_TRUE(s.Allocate(7));  // odd sizes are fine for 8-bit text
  EXPECT_EQ(s.GetSize(), 7u);
  ASSERT_TRUE(s.Assign("abcdef"));
  // Three characters and the terminator make 4 bytes, so "abcdef" is cut to "abc".
  ASSERT_TRUE(s.Reserve(3));
  EXPECT_EQ(s.GetSize(), 4u);
  EXPECT_STREQ(s.GetString(), "abc");
  // The source lies in the string's own buffer and must survive the reassignment.
  ASSERT_TRUE(s.Assign(s.GetString() + 1));
  EXPECT_STREQ(s.GetString(), "bc");
}

TEST(AnsiString, AssignWide) {
  CAnsiString s;
  ASSERT_TRUE(s.AssignWide(KIV_WIDE("host.example")));
  EXPECT_STREQ(s.GetString(), "host.example");
  // Reserve of the measured count, which already holds the terminator.
  EXPECT_EQ(s.GetSize(), std::strlen("host.example") + 2);
  ASSERT_TRUE(s.AssignWide(nullptr));
  EXPECT_TRUE(s.IsNull());
}

using AnsiFailureCase = StringFailureCase<CAnsiString>;

class AnsiFailure : public ::testing::TestWithParam<AnsiFailureCase> {};

TEST_P(AnsiFailure, LeavesStringUsable) {
  const AnsiFailureCase& c = GetParam();
  CAnsiString s;
  ASSERT_TRUE(s.Assign("old text"));
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(c.call, Os::ERROR_NOT_ENOUGH_MEMORY, 0, c.skip, 1));
    EXPECT_EQ(c.operation(s), 0);
    EXPECT_EQ(rule.Injections(), 1u);
  }
  if (c.keepsOld) {
    EXPECT_STREQ(s.GetString(), "old text");
    // Eight characters and the terminator.
    EXPECT_EQ(s.GetSize(), 9u);
  } else {
    // Strictly less, so that the terminator fits too; a string without a buffer is taken as one
    // byte.
    EXPECT_LT(std::strlen(s.GetString()), s.GetSize() == 0 ? 1 : s.GetSize());
  }
}

// The rows follow the wide table: a failure while measuring or allocating keeps the old text, and
// only ConvertWide, where the second call fails, may lose it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiFailure,
    ::testing::Values(
        AnsiFailureCase{"Assign", Hook::MemRealloc, 0, [](CAnsiString& s) { return s.Assign("a longer new text"); }, true},
        AnsiFailureCase{"AssignOwnText", Hook::MemAlloc, 0, [](CAnsiString& s) { return s.Assign(s.GetString() + 1); }, true},
        AnsiFailureCase{"Reserve", Hook::MemRealloc, 0, [](CAnsiString& s) { return s.Reserve(50); }, true},
        AnsiFailureCase{"MeasureWide", Hook::WideCharToMultiByte, 0, [](CAnsiString& s) { return s.AssignWide(KIV_WIDE("new")); }, true},
        AnsiFailureCase{"AllocateWide", Hook::MemRealloc, 0, [](CAnsiString& s) { return s.AssignWide(KIV_WIDE("new")); }, true},
        AnsiFailureCase{"ConvertWide", Hook::WideCharToMultiByte, 1, [](CAnsiString& s) { return s.AssignWide(KIV_WIDE("new")); }, false},
        AnsiFailureCase{"AssignFormat", Hook::MemRealloc, 0, [](CAnsiString& s) { return KivRT::AssignFormat<65>(s, "%u", 7u); }, true}),
    TestSupport::CaseName());

}  // namespace
