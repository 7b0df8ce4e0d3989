// Dates, times and GUIDs: the platform calls and the formatters over them.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "dictionary/text_line_list.h"
#include "dictionary/value_formatters.h"
#include "platform/os_datetime.h"
#include "support/seam_rules.h"
#include "support/case_name.h"

namespace {

using Os::Seam::Hook;

using namespace KivRT;
using Text = std::basic_string<Os::WCHAR>;

// Units from 0x80 up turn into '?', so text in an unexpected alphabet fails the comparison instead
// of being cut down to a matching char.
std::string Narrow(const Text& text) {
  std::string out;
  for (auto c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Fills from the last byte backwards while shifting the value down: 0x0102 gives six zeros, then
// 1, then 2. The formatters read their eight bytes in this order.
std::vector<std::uint8_t> BigEndian(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// The low 32 bits go first because FILETIME declares its low half before its high half. The first
// cast simply drops the upper bits.
Os::FILETIME ToFileTime(std::uint64_t v) {
  return Os::FILETIME{static_cast<Os::DWORD>(v), static_cast<Os::DWORD>(v >> 32)};
}

struct SystemTimeCase {
  std::uint64_t value;
  Os::SYSTEMTIME expected;
};

class FileTimeToSystemTime : public ::testing::TestWithParam<SystemTimeCase> {};

TEST_P(FileTimeToSystemTime, SplitsIntoCalendarParts) {
  const auto& c = GetParam();
  const Os::FILETIME time = ToFileTime(c.value);
  // Zeroed first, so a field the call failed to write shows up as 0 in the comparison.
  Os::SYSTEMTIME st{};
  ASSERT_TRUE(Os::FileTimeToSystemTime(&time, &st));
  const Os::SYSTEMTIME& e = c.expected;
  EXPECT_EQ(st.wYear, e.wYear);
  EXPECT_EQ(st.wMonth, e.wMonth);
  EXPECT_EQ(st.wDayOfWeek, e.wDayOfWeek);
  EXPECT_EQ(st.wDay, e.wDay);
  EXPECT_EQ(st.wHour, e.wHour);
  EXPECT_EQ(st.wMinute, e.wMinute);
  EXPECT_EQ(st.wSecond, e.wSecond);
  EXPECT_EQ(st.wMilliseconds, e.wMilliseconds);
}

// The third field of SYSTEMTIME is the weekday, with Sunday as 0, and the day of the month follows
// it. The extra 12345678 ticks of 100 ns are 1.2345678 s: second 1, millisecond 234, the rest cut
// off and not rounded. The 2000 leap-day case covers a century year that does have a 29 February.
INSTANTIATE_TEST_SUITE_P(
    Values, FileTimeToSystemTime,
    ::testing::Values(SystemTimeCase{0, {1601, 1, 1, 1, 0, 0, 0, 0}},
                      SystemTimeCase{116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
                      SystemTimeCase{125911584000000000ull + 12345678, {2000, 1, 6, 1, 0, 0, 1, 234}},
                      SystemTimeCase{125962560000000000ull, {2000, 2, 2, 29, 0, 0, 0, 0}},
                      SystemTimeCase{0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}}));

// The largest accepted value, 0x7FFFFFFFFFFFFFFF, is in the table above. These two have the top
// bit set, one just past the limit and one at the end of the range.
TEST(FileTimeToSystemTime, RefusesTwoToTheSixtyThirdAndAbove) {
  for (std::uint64_t v : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    const Os::FILETIME time = ToFileTime(v);
    Os::SYSTEMTIME st{};
    EXPECT_FALSE(Os::FileTimeToSystemTime(&time, &st));
  }
}

// Builds the expected text with the same platform calls and one space between date and time, so
// tests that use it hold under different user locales. The checks are EXPECT because a fatal
// ASSERT can't be used in a function that returns a value.
Text LocaleText(const Os::SYSTEMTIME& st) {
  Os::WCHAR date[100] = {}, clock[100] = {};
  EXPECT_GT(Os::GetDateFormatW(Os::LOCALE_USER_DEFAULT, 0, &st, nullptr, date, 100), 0);
  EXPECT_GT(Os::GetTimeFormatW(Os::LOCALE_USER_DEFAULT, 0, &st, nullptr, clock, 100), 0);
  return Text(date) + Os::WCHAR(' ') + Text(clock);
}

// Eight zero bytes are a valid time, not a missing one. The text and line formatters must then
// give the same string.
TEST(DateTimeFormatters, UtcOfZeroIsTheFirstDayOf1601) {
  const auto bytes = BigEndian(0);
  CUnicodeString target;
  ASSERT_TRUE(FormatUtcDateTimeText(bytes.data(), 8, 1, &target));
  const Os::SYSTEMTIME first{1601, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(Text(target.GetString()), LocaleText(first));
#if !defined(_WIN32)
  // The host has set no locale here, so the C library's own representations show.
  EXPECT_EQ(Narrow(target.GetString()), "01/01/01 00:00:00");
#endif
  CTextLineList lines;
  ASSERT_TRUE(FormatUtcDateTimeLines(bytes.data(), 8, &lines));
  ASSERT_EQ(lines.GetCount(), 1u);
  EXPECT_EQ(Text(lines.First()->m_text.GetString()), Text(target.GetString()));
}

// The expected value takes the same two steps, UTC to local and then to calendar parts, so the
// test does not depend on the time zone of the machine.
TEST(DateTimeFormatters, LocalGoesThroughTheLocalConversion) {
  const std::uint64_t value = 132000000000000000ull;  // 2019
  Os::FILETIME utc = ToFileTime(value), local{};
  ASSERT_TRUE(Os::FileTimeToLocalFileTime(&utc, &local));
  Os::SYSTEMTIME st{};
  ASSERT_TRUE(Os::FileTimeToSystemTime(&local, &st));
  const auto bytes = BigEndian(value);
  CUnicodeString target;
  // Text already in the target must survive: this formatter appends, so the result starts with
  // "t=".
  ASSERT_TRUE(target.Assign(KIV_WIDE("t=")));
  ASSERT_TRUE(FormatLocalDateTimeText(bytes.data(), 8, 0, &target));
  EXPECT_EQ(Text(target.GetString()), Text(KIV_WIDE("t=")) + LocaleText(st));
}

struct DateFailureCase {
  const char* name;
  std::uint64_t value;
  std::optional<Hook> failingCall;  // empty: the value alone fails
  bool local;
};

void PrintTo(const DateFailureCase& c, std::ostream* os) { *os << c.name; }

class DateTimeFailure : public ::testing::TestWithParam<DateFailureCase> {};

// Both formatters of a pair run under the same failing call, each on a target that already holds
// text, so a partial write would show.
TEST_P(DateTimeFailure, FailsAndLeavesTargets) {
  const auto& c = GetParam();
  std::unique_ptr<Os::Seam::ScopedRule> rule;
  // The rule sits in a pointer because it is installed just for cases that name a call. It must
  // outlive the formatter calls below, and its destructor ends it with the test.
  if (c.failingCall) rule.reset(new Os::Seam::ScopedRule(Os::Seam::FailCall(*c.failingCall, 87)));
  const auto bytes = BigEndian(c.value);
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(KIV_WIDE("keep")));
  CTextLineList lines;
  ASSERT_TRUE(lines.AppendLine()->Assign(KIV_WIDE("keep")));
  if (c.local) {
    EXPECT_EQ(FormatLocalDateTimeText(bytes.data(), 8, 1, &target), 0);
    EXPECT_EQ(FormatLocalDateTimeLines(bytes.data(), 8, &lines), 0);
  } else {
    EXPECT_EQ(FormatUtcDateTimeText(bytes.data(), 8, 1, &target), 0);
    EXPECT_EQ(FormatUtcDateTimeLines(bytes.data(), 8, &lines), 0);
  }
  EXPECT_EQ(Narrow(target.GetString()), "keep");
  ASSERT_EQ(lines.GetCount(), 1u);
  EXPECT_EQ(Narrow(lines.First()->m_text.GetString()), "keep");
}

// The first case needs no injected failure, since its value is outside the range the conversion
// accepts. The last two fail one half of the text each, and a lone date or a lone time must not
// reach the target.
INSTANTIATE_TEST_SUITE_P(
    Paths, DateTimeFailure,
    ::testing::Values(DateFailureCase{"two_to_the_63", 0x8000000000000000ull, std::nullopt, false},
                      DateFailureCase{"local_conversion", 132000000000000000ull, Hook::FileTimeToLocalFileTime, true},
                      DateFailureCase{"system_time", 132000000000000000ull, Hook::FileTimeToSystemTime, false},
                      DateFailureCase{"date_text", 132000000000000000ull, Hook::GetDateFormatW, false},
                      DateFailureCase{"time_text", 132000000000000000ull, Hook::GetTimeFormatW, true}),
    TestSupport::CaseName());

TEST(DateTimeFormatters, WrongSizeFails) {
  const std::uint8_t seven[7] = {};
  CUnicodeString target;
  EXPECT_EQ(FormatUtcDateTimeText(seven, 7, 1, &target), 0);
  // The target was never assigned, and a refused size must leave it null rather than turn it into
  // an empty string.
  EXPECT_TRUE(target.IsNull());
}

// The bytes appear in the text in the order they are stored, so the first three GUID fields are
// read big-endian: 00 11 22 33 becomes 00112233. Hex digits are upper case and the braces belong
// to the text.
TEST(GuidFormatter, RegistryForm) {
  const std::uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(KIV_WIDE("replaced")));
  ASSERT_TRUE(FormatGuidText(bytes, 16, 0, &target));
  EXPECT_EQ(Narrow(target.GetString()), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  CTextLineList lines;
  ASSERT_TRUE(FormatGuidLines(bytes, 16, &lines));
  EXPECT_EQ(Narrow(lines.First()->m_text.GetString()), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(FormatGuidText(bytes, 15, 0, &target), 0);
  // StringFromCLSID reports failure through its HRESULT, where a negative value means failure, so
  // the rule supplies a return value and leaves the error code 0. The last check covers both this
  // failure and the short input before it.
  Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::StringFromCLSID, 0, static_cast<std::intptr_t>(-2147024882)));
  EXPECT_EQ(FormatGuidText(bytes, 16, 0, &target), 0);
  EXPECT_EQ(Narrow(target.GetString()), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}

}  // namespace
