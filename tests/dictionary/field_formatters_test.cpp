// The value formatters: numbers, arrays, durations, texts, byte strings and
// passwords, through both formatters of each pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dictionary/hex_text.h"
#include "dictionary/markup_escape.h"
#include "dictionary/secure_byte_buffer.h"
#include "dictionary/text_line_list.h"
#include "dictionary/value_formatters.h"
#include "dictionary/value_readers.h"
#include "support/seam_rules.h"
#include "support/case_name.h"

namespace {

using Os::Seam::Hook;

using namespace KivRT;
using Text = std::basic_string<Os::WCHAR>;
using Bytes = std::vector<std::uint8_t>;

// The cast through unsigned char keeps a char above 0x7F from being sign-extended where char is
// signed: 0xE9 must become 0x00E9, not 0xFFE9.
Text W(const char* ascii) {
  Text out;
  for (const char* p = ascii; *p; ++p) out.push_back(static_cast<Os::WCHAR>(static_cast<unsigned char>(*p)));
  return out;
}

// Replaces units from 0x80 up with '?', so one char stands for one unit and lengths still match.
std::string Narrow(const Text& text) {
  std::string out;
  for (auto c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Copies the texts by walking the list from First through Next, so the result stays usable after
// the list changes.
std::vector<Text> Lines(const CTextLineList& list) {
  std::vector<Text> out;
  for (auto* line = list.First(); line != nullptr; line = list.Next(line)) out.push_back(line->m_text.GetString());
  return out;
}

// Turns an empty vector into a null pointer, so the cases without bytes test a missing value and
// not just a zero size.
const std::uint8_t* Data(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

struct TextCase {
  const char* name;
  FieldTextFormatter formatter;
  Bytes value;
  std::int32_t mode;
  const char* before;    // the target's text before the call, null for none
  const char* expected;  // null: the call fails and the target keeps its text
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextFormatters : public ::testing::TestWithParam<TextCase> {};

// Success compares the whole text, including whatever stood in the target before. Failure must
// return 0 and change nothing.
TEST_P(TextFormatters, RenderOrFailUnchanged) {
  const TextCase& c = GetParam();
  CUnicodeString target;
  if (c.before != nullptr) {
    ASSERT_TRUE(target.Assign(W(c.before).c_str()));
  }
  const int result = c.formatter(Data(c.value), static_cast<std::uint32_t>(c.value.size()), c.mode, &target);
  if (c.expected == nullptr) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Narrow(target.GetString()), c.before ? c.before : "");
    // Null and empty both read as "", so this separate check catches a failed call that turns an
    // unset target into an empty string.
    EXPECT_EQ(target.IsNull(), c.before == nullptr);
  } else {
    EXPECT_NE(result, 0);
    EXPECT_EQ(Narrow(target.GetString()), c.expected);
  }
}

const Bytes k42 = {0, 0, 0, 0x2A};
// One byte more than a full row of sixteen, to reach the row break in the hex texts.
const Bytes kSeventeen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::int32_t D = kRenderDetailed, M = kRenderMarkup, P = kRenderPlain;

// Most formatters append, but UTF-16 and UTF-8 in markup mode replace the target, as does the
// password text. UTF-16 values end with the unit 0x0001, not 0, and in plain mode the call
// succeeds without writing. Arrays put a line feed between elements in detailed mode and a space
// otherwise. Durations count 100 ns ticks: 0xBC614E is 12345678, so 1 second, 234 milliseconds and
// 5678 ticks. 0xC92A69C001 is one day plus one tick.
const TextCase kTextCases[] = {
    {"u32_detailed", &FormatUInt32Text, k42, D, nullptr, "42 (0x0000002A)"},
    {"u32_plain", &FormatUInt32Text, k42, P, nullptr, "42"},
    {"u32_other_mode_is_plain", &FormatUInt32Text, k42, 7, nullptr, "42"},
    {"u32_appends", &FormatUInt32Text, k42, P, "x=", "x=42"},
    {"u32_three_bytes", &FormatUInt32Text, {0, 0, 0x2A}, D, "keep", nullptr},
    {"u32_five_bytes", &FormatUInt32Text, {0, 0, 0, 0, 0x2A}, D, "keep", nullptr},
    {"u32_missing", &FormatUInt32Text, {}, D, nullptr, nullptr},
    {"s32_detailed", &FormatInt32Text, {0xFF, 0xFF, 0xFF, 0xFE}, D, nullptr, "-2 (0xFFFFFFFE)"},
    {"s32_plain", &FormatInt32Text, {0xFF, 0xFF, 0xFF, 0xFE}, P, nullptr, "-2"},
    {"u64_detailed", &FormatUInt64Text, {0, 0, 0, 1, 0, 0, 0, 0}, D, nullptr, "4294967296 (0x100000000)"},
    {"u64_plain", &FormatUInt64Text, {0, 0, 0, 1, 0, 0, 0, 0}, P, nullptr, "4294967296"},
    {"u64_seven_bytes", &FormatUInt64Text, {0, 0, 1, 0, 0, 0, 0}, P, nullptr, nullptr},
    {"s64_detailed", &FormatInt64Text, Bytes(8, 0xFF), D, nullptr, "-1 (0xFFFFFFFFFFFFFFFF)"},
    {"s64_plain", &FormatInt64Text, Bytes(8, 0xFF), P, nullptr, "-1"},
    {"hex64_detailed", &FormatHex64Text, {0, 0, 0, 0, 0, 0, 0, 0x1F}, D, nullptr, "0x1f"},
    {"hex64_markup", &FormatHex64Text, {0, 0, 0, 0, 0, 0, 0, 0x1F}, M, nullptr, "0x1f"},
    {"hex64_plain", &FormatHex64Text, {0, 0, 0, 0, 0, 0, 0, 0x1F}, P, nullptr, "0x1f"},
    {"u32_array_detailed", &FormatUInt32ArrayText, {0, 0, 0, 1, 0, 0, 0, 2}, D, nullptr,
     "1 (0x00000001)\n2 (0x00000002)"},
    {"u32_array_plain", &FormatUInt32ArrayText, {0, 0, 0, 1, 0, 0, 0, 2}, P, nullptr, "1 2"},
    {"u32_array_six_bytes", &FormatUInt32ArrayText, {0, 0, 0, 1, 0, 0}, P, "keep", nullptr},
    {"u64_array_detailed", &FormatUInt64ArrayText, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, D, nullptr,
     "1 (0x0000000000000001)\n2 (0x0000000000000002)"},
    {"u64_array_markup", &FormatUInt64ArrayText, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, M, nullptr, "1 2"},
    {"u64_array_twelve_bytes", &FormatUInt64ArrayText, Bytes(12, 0), P, nullptr, nullptr},
    {"duration_zero", &FormatDurationText, Bytes(8, 0), P, nullptr, "0 00:00:00.000.0000"},
    {"duration_ms", &FormatDurationText, {0, 0, 0, 0, 0, 0xBC, 0x61, 0x4E}, P, nullptr, "0 00:00:01.234.5678"},
    {"duration_hour", &FormatDurationText, {0, 0, 0, 8, 0x61, 0xC4, 0x68, 0x00}, P, nullptr, "0 01:00:00.000.0000"},
    {"duration_day_and_tick", &FormatDurationText, {0, 0, 0, 0xC9, 0x2A, 0x69, 0xC0, 0x01}, D, "d ",
     "d 1 00:00:00.000.0001"},
    {"utf16_detailed", &FormatUtf16Text, {0, 0x41, 0, 0x42, 0, 1}, D, "x", "xAB"},
    {"utf16_plain_writes_nothing", &FormatUtf16Text, {0, 0x41, 0, 0x42, 0, 1}, P, "x", "x"},
    {"utf16_markup_replaces", &FormatUtf16Text, {0, '<', 0, 0x42, 0, 1}, M, "x", "&lt;B"},
    {"utf16_ending_nul", &FormatUtf16Text, {0, 0x41, 0, 0x42, 0, 0}, D, "x", nullptr},
    {"utf16_odd", &FormatUtf16Text, {0, 0x41, 0}, D, nullptr, nullptr},
    {"utf16_terminator_only", &FormatUtf16Text, {0, 1}, D, nullptr, ""},
    {"utf8_detailed", &FormatUtf8Text, {'h', 'i', 0}, D, nullptr, "hi"},
    {"utf8_unterminated", &FormatUtf8Text, {'h', 'i'}, D, "keep", nullptr},
    {"utf8_markup", &FormatUtf8Text, {'a', '"', 'b', 0}, M, "x", "a&quot;b"},
    {"bytes_two", &FormatByteStringText, {0x0A, 0xFF}, P, nullptr, "0A FF "},
    {"bytes_seventeen", &FormatByteStringText, kSeventeen, D, nullptr,
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n10 "},
    {"bytes_seventeen_markup", &FormatByteStringText, kSeventeen, M, nullptr,
     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "},
    {"bytes_empty", &FormatByteStringText, {}, P, "keep", nullptr},
    {"protected_two", &FormatProtectedBytesText, {0x0A, 0xFF}, P, "k=", "k=0A FF "},
    {"protected_empty", &FormatProtectedBytesText, {}, P, "keep", nullptr},
    {"password_replaces", &FormatPasswordText, {1, 2, 3}, D, "secret", "$PWD$"},
    {"password_missing_bytes", &FormatPasswordText, {}, P, nullptr, "$PWD$"},
};

INSTANTIATE_TEST_SUITE_P(Pairs, TextFormatters, ::testing::ValuesIn(kTextCases),
                         TestSupport::CaseName());

TEST(HexString, LineFeedFollowsTheSixteenthByte) {
  CUnicodeString target;
  ASSERT_TRUE(AppendHexString(kSeventeen.data(), 17, P, &target));
  const std::string text = Narrow(target.GetString());
  // A byte takes two digits and a separator, so the separator of the sixteenth sits at 16 * 3 - 1
  // = 47. Finding the first line feed there also rules out an earlier one.
  EXPECT_EQ(text.find('\n'), 16u * 3 - 1);
}

// The reference text, one byte at a time.
std::string HexReference(const Bytes& bytes, std::int32_t mode) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits and the nul need three chars, so the cell cannot overflow.
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
    text += cell;
    // Markup mode separates with spaces throughout. The other modes end a full row with a line
    // feed, and a space follows the last byte of a part row.
    text += mode != M && (i + 1) % 16 == 0 ? '\n' : ' ';
  }
  return text;
}

// A large text is built in one go (piece by piece took seconds for 100 kB).
TEST(HexString, LargeInputMatchesTheReference) {
  Bytes bytes(100000);
  // i * 7 alone would repeat after 256 bytes. Adding i / 256 shifts the pattern from block to
  // block, so a block copied twice or out of order is noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (const std::int32_t mode : {P, M, D}) {
    CUnicodeString target;
    ASSERT_TRUE(target.Assign(W("x=").c_str()));
    ASSERT_TRUE(AppendHexString(bytes.data(), static_cast<std::uint32_t>(bytes.size()), mode, &target));
    EXPECT_EQ(Narrow(target.GetString()), "x=" + HexReference(bytes, mode)) << mode;
    // The size is in bytes and includes the terminator: 2 units for "x=", 300000 for the 100000
    // bytes, and 1 for the nul.
    EXPECT_EQ(target.GetSize(), (2 + 3 * bytes.size() + 1) * sizeof(Os::WCHAR));
  }
}

TEST(HexString, FailureKeepsThePiecesBeforeIt) {
  const Bytes bytes(40, 0xA5);
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(W("keep").c_str()));
  {
    // No growth succeeds under this rule, so nothing can be appended. The inner scope lifts it
    // before the second rule goes in.
    Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemRealloc, Os::ERROR_NOT_ENOUGH_MEMORY));
    // Cleared so that the error checked below must come from the failed call and not from
    // something earlier.
    Os::SetLastError(0);
    EXPECT_FALSE(AppendHexString(bytes.data(), 40, P, &target));
    EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
  }
  EXPECT_EQ(Narrow(target.GetString()), "keep");
  // When the text cannot grow further, what was appended before stays.
  {
    // The last argument lets one reallocation through before the failures start. That single
    // growth carries the first piece, and the next one fails.
    Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemRealloc, Os::ERROR_NOT_ENOUGH_MEMORY, 0, 1));
    EXPECT_FALSE(AppendHexString(bytes.data(), 40, P, &target));
  }
  // The piece that got through is one row of sixteen bytes, whose last separator is a line feed.
  // Callers that need all or nothing cannot rely on AppendHexString alone for it.
  std::string kept = "keep";
  for (int i = 1; i <= 16; ++i) kept += i == 16 ? "A5\n" : "A5 ";
  EXPECT_EQ(Narrow(target.GetString()), kept);
  ASSERT_TRUE(target.Assign(W("keep").c_str()));
  // Too long a text for any string fails before a byte is read.
  EXPECT_FALSE(AppendHexString(bytes.data(), 0x60000000u, P, &target));
  EXPECT_EQ(Narrow(target.GetString()), "keep");
  // A zero length succeeds and adds nothing, whereas FormatByteStringText refuses an empty value.
  EXPECT_TRUE(AppendHexString(bytes.data(), 0, P, &target));
  EXPECT_EQ(Narrow(target.GetString()), "keep");
}

// Large arrays are built in one go as well; the text is the same.
TEST(ArrayText, LargeArraysMatchTheReference) {
  Bytes bytes(100000);
  // i / 97 breaks the 256-byte cycle of i * 13, so elements swapped between blocks would give a
  // different text.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (const std::int32_t mode : {P, D}) {
    std::string u32 = "x=", u64 = "x=";
    // The longest cell is 20 decimal digits, " (0x", 16 hex digits and ")", 41 chars plus the nul.
    char cell[64];
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      // The first byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as
      // an int would reach the sign bit. The other shifts stay within an int.
      const unsigned long n = (unsigned long){bytes[i]} << 24 | bytes[i + 1] << 16 | bytes[i + 2] << 8 | bytes[i + 3];
      std::snprintf(cell, sizeof cell, mode == D ? "%lu (0x%08lX)" : "%lu", n, n);
      // The separator goes before an element except the first, so the text ends without one,
      // unlike the hex text.
      u32 += (i > 0 ? (mode == D ? "\n" : " ") : "") + std::string(cell);
    }
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      unsigned long long n = 0;
      for (int k = 0; k < 8; ++k) n = n << 8 | bytes[i + k];
      // Array elements are padded to 16 hex digits, while a single value from FormatUInt64Text is
      // not: there 4294967296 shows as 0x100000000.
      std::snprintf(cell, sizeof cell, mode == D ? "%llu (0x%016llX)" : "%llu", n, n);
      u64 += (i > 0 ? (mode == D ? "\n" : " ") : "") + std::string(cell);
    }
    CUnicodeString target;
    ASSERT_TRUE(target.Assign(W("x=").c_str()));
    ASSERT_TRUE(FormatUInt32ArrayText(bytes.data(), size, mode, &target));
    EXPECT_EQ(Narrow(target.GetString()), u32) << mode;
    ASSERT_TRUE(target.Assign(W("x=").c_str()));
    ASSERT_TRUE(FormatUInt64ArrayText(bytes.data(), size, mode, &target));
    EXPECT_EQ(Narrow(target.GetString()), u64) << mode;
  }
}

TEST(ArrayText, FailureLeavesTheTarget) {
  const Bytes bytes(40, 0x11);
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(W("keep").c_str()));
  Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemRealloc, Os::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(FormatUInt32ArrayText(bytes.data(), 40, D, &target));
  EXPECT_FALSE(FormatUInt64ArrayText(bytes.data(), 40, P, &target));
  // One injection for each formatter shows that the failure came from the rule and that neither
  // tried again after it.
  EXPECT_EQ(failing.Injections(), 2u);
  EXPECT_EQ(Narrow(target.GetString()), "keep");
}

// Array texts grow piece by piece too, so a later failure keeps the earlier pieces: here 16 of the
// 40 zero elements.
TEST(ArrayText, PiecesBeforeAFailureStay) {
  const Bytes bytes(40 * 4, 0x00);
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(W("keep").c_str()));
  Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemRealloc, Os::ERROR_NOT_ENOUGH_MEMORY, 0, 1));
  EXPECT_FALSE(FormatUInt32ArrayText(bytes.data(), 40 * 4, P, &target));
  std::string kept = "keep";
  // The kept text ends in a space, although a complete array text does not: more elements were to
  // follow, so the piece already had its separator.
  for (int i = 0; i < 16; ++i) kept += "0 ";
  EXPECT_EQ(Narrow(target.GetString()), kept);
}

TEST(TextFormatters, MissingTargetFails) {
  const FieldTextFormatter all[] = {&FormatUInt32Text, &FormatUInt64Text, &FormatInt32Text, &FormatInt64Text,
                                    &FormatHex64Text, &FormatUInt32ArrayText, &FormatUInt64ArrayText,
                                    &FormatDurationText, &FormatUtf16Text, &FormatUtf8Text, &FormatByteStringText,
                                    &FormatProtectedBytesText, &FormatPasswordText, &FormatUtcDateTimeText,
                                    &FormatLocalDateTimeText, &FormatGuidText, &FormatIPv4Text, &FormatIPv6Text};
  const Bytes value(16, 0);
  // Four bytes are a valid size for FormatUInt32Text, so there the null target alone causes the
  // failure. The buffer holds 16 bytes, more than the size passed.
  for (auto f : all) EXPECT_EQ(f(value.data(), 4, D, nullptr), 0);
}

struct LineCase {
  const char* name;
  FieldLineFormatter formatter;
  Bytes value;
  std::vector<const char*> expected;  // empty: the call fails
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineFormatters : public ::testing::TestWithParam<LineCase> {};

// Line formatters build a replacement for the list, so "old" must vanish on success and be the
// sole line after a failure.
TEST_P(LineFormatters, ReplaceListOrLeaveIt) {
  const LineCase& c = GetParam();
  CTextLineList target;
  ASSERT_TRUE(target.AppendLine()->Assign(W("old").c_str()));
  const int result = c.formatter(Data(c.value), static_cast<std::uint32_t>(c.value.size()), &target);
  std::vector<std::string> lines;
  for (auto& line : Lines(target)) lines.push_back(Narrow(line));
  if (c.expected.empty()) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"old"});
    // The count is checked apart from the texts, which come from following the links. The two must
    // agree.
    EXPECT_EQ(target.GetCount(), 1u);
  } else {
    EXPECT_NE(result, 0);
    EXPECT_EQ(lines, std::vector<std::string>(c.expected.begin(), c.expected.end()));
    EXPECT_EQ(target.GetCount(), c.expected.size());
  }
}

// Three bytes fill 9 columns, so 39 spaces pad the hex part to 48, where the characters begin. The
// zero byte shows as a dot.
const std::string kDumpOf414200 = "41 42 00 " + std::string(39, ' ') + "AB.";
const std::string kDumpFull = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ................";
// Four bytes fill 12 columns and 36 spaces make up the 48. The character part is not padded, so
// the line ends after four dots.
const std::string kDumpTail = "10 11 12 13 " + std::string(36, ' ') + "....";

// A dump starts with a line giving the byte count, then has one line per sixteen bytes. Number and
// array lines use the detailed form, and text lines are not escaped, so '<' stays as it is. The
// dump entries point into the strings above, which must therefore be defined earlier in the file
// and outlive the table.
const LineCase kLineCases[] = {
    {"u32", &FormatUInt32Lines, k42, {"42 (0x0000002A)"}},
    {"u32_three_bytes", &FormatUInt32Lines, {0, 0, 0x2A}, {}},
    {"s32", &FormatInt32Lines, {0xFF, 0xFF, 0xFF, 0xFE}, {"-2 (0xFFFFFFFE)"}},
    {"s32_five_bytes", &FormatInt32Lines, {0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, {}},
    {"u64", &FormatUInt64Lines, {0, 0, 0, 1, 0, 0, 0, 0}, {"4294967296 (0x100000000)"}},
    {"u64_seven_bytes", &FormatUInt64Lines, Bytes(7, 1), {}},
    {"s64", &FormatInt64Lines, Bytes(8, 0xFF), {"-1 (0xFFFFFFFFFFFFFFFF)"}},
    {"s64_nine_bytes", &FormatInt64Lines, Bytes(9, 0xFF), {}},
    {"hex64", &FormatHex64Lines, {0, 0, 0, 0, 0, 0, 0, 0x1F}, {"0x1f"}},
    {"hex64_short", &FormatHex64Lines, {0, 0x1F}, {}},
    {"u32_array", &FormatUInt32ArrayLines, {0, 0, 0, 1, 0, 0, 0, 2}, {"1 (0x00000001)", "2 (0x00000002)"}},
    {"u32_array_six_bytes", &FormatUInt32ArrayLines, {0, 0, 0, 1, 0, 0}, {}},
    {"u64_array", &FormatUInt64ArrayLines, Bytes(8, 0), {"0 (0x0000000000000000)"}},
    {"u64_array_twelve_bytes", &FormatUInt64ArrayLines, Bytes(12, 0), {}},
    {"duration", &FormatDurationLines, {0, 0, 0, 0, 0, 0xBC, 0x61, 0x4E}, {"0 00:00:01.234.5678"}},
    {"duration_four_bytes", &FormatDurationLines, {0, 0xBC, 0x61, 0x4E}, {}},
    {"utf16", &FormatUtf16Lines, {0, '<', 0, 0x42, 0, 1}, {"<B"}},
    {"utf16_unterminated", &FormatUtf16Lines, {0, 0x41}, {}},
    {"utf8", &FormatUtf8Lines, {'h', 'i', 0}, {"hi"}},
    {"utf8_unterminated", &FormatUtf8Lines, {'h', 'i'}, {}},
    {"guid_fifteen_bytes", &FormatGuidLines, Bytes(15, 0x11), {}},
    {"dump_three", &FormatByteStringLines, {0x41, 0x42, 0x00}, {"3 bytes", kDumpOf414200.c_str()}},
    {"dump_sixteen", &FormatByteStringLines, Bytes(kSeventeen.begin(), kSeventeen.end() - 1),
     {"16 bytes", kDumpFull.c_str()}},
    {"dump_twenty", &FormatByteStringLines, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     {"20 bytes", kDumpFull.c_str(), kDumpTail.c_str()}},
    {"dump_empty", &FormatByteStringLines, {}, {}},
    {"protected_dump", &FormatProtectedBytesLines, {0x41, 0x42, 0x00}, {"3 bytes", kDumpOf414200.c_str()}},
    {"protected_empty", &FormatProtectedBytesLines, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Pairs, LineFormatters, ::testing::ValuesIn(kLineCases),
                         TestSupport::CaseName());

TEST(HexDump, CharactersStartInColumn48) {
  CTextLineList lines;
  const Bytes twenty(20, 0x7E);
  ASSERT_TRUE(FormatByteStringLines(twenty.data(), 20, &lines));
  const auto all = Lines(lines);
  ASSERT_EQ(all.size(), 3u);
  // A full row is 48 hex columns plus 16 characters. The last row has four bytes, so it is 48 + 4
  // = 52 long.
  EXPECT_EQ(all[1].size(), 64u);
  EXPECT_EQ(all[2].size(), 52u);
  // 0x7E is '~', which does not occur in the hex part, so its first position is where the
  // character part starts.
  EXPECT_EQ(all[2].find(Os::WCHAR('~')), 48u);
}

// Both edges of the printable range are tested: 0x20 and 0x7E show as themselves, while 0x1F and
// 0x7F become dots, as do bytes from 0x80 up.
TEST(HexDump, OnlyPrintableBytesShow) {
  const Bytes bytes = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF};
  CTextLineList lines;
  ASSERT_TRUE(FormatByteStringLines(bytes.data(), 6, &lines));
  EXPECT_EQ(Narrow(Lines(lines)[1]).substr(48), ". ~...");
}

// Unlike the formatters in the table above, this one appends and leaves the lines already there.
// It also succeeds without any bytes, since its text does not depend on the value.
TEST(PasswordLines, AddsToTheListAsItStands) {
  CTextLineList target;
  ASSERT_TRUE(target.AppendLine()->Assign(W("one").c_str()));
  ASSERT_TRUE(target.AppendLine()->Assign(W("two").c_str()));
  EXPECT_TRUE(FormatPasswordLines(nullptr, 0, &target));
  ASSERT_EQ(target.GetCount(), 3u);
  EXPECT_EQ(Narrow(Lines(target)[2]), "$PWD$");
  EXPECT_EQ(FormatPasswordLines(nullptr, 0, nullptr), 0);
}

// The line is added before its text is set, so when the text cannot be allocated an empty line
// stays behind although the call returns 0.
TEST(PasswordLines, FailedTextLeavesTheEmptyLine) {
  CTextLineList target;
  Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemRealloc, Os::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(FormatPasswordLines(nullptr, 0, &target), 0);
  EXPECT_EQ(target.GetCount(), 1u);
}

// Allocation failures part way leave a line list untouched.
struct AllocationCase {
  const char* name;
  FieldLineFormatter formatter;
  Bytes value;
  Hook call;
  // Number of matching calls that succeed before the failures begin, so 0 fails the first one.
  unsigned skip;
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class LineAllocationFailure : public ::testing::TestWithParam<AllocationCase> {};

// The list may change just once the whole result exists, so a failure at any of the chosen
// allocations must leave the old line alone.
TEST_P(LineAllocationFailure, TargetUnchanged) {
  const AllocationCase& c = GetParam();
  CTextLineList target;
  ASSERT_TRUE(target.AppendLine()->Assign(W("old").c_str()));
  {
    // Limited to this thread so that allocations made elsewhere in the process are neither failed
    // nor counted against the skip. It starts after "old" is stored, which needs allocations of
    // its own.
    Os::Seam::ScopedRule failing(Os::Seam::OnThisThread(Os::Seam::FailCall(c.call, Os::ERROR_NOT_ENOUGH_MEMORY, 0, c.skip)));
    EXPECT_EQ(c.formatter(c.value.data(), static_cast<std::uint32_t>(c.value.size()), &target), 0);
  }
  ASSERT_EQ(target.GetCount(), 1u);
  EXPECT_EQ(Narrow(Lines(target)[0]), "old");
}

// Twenty bytes dump to three lines: the count and two rows. Skipping 0 fails the first node and
// skipping 2 the last, when the other two already exist. The protected dump first copies its
// bytes, and there it is the copy's block that fails.
const AllocationCase kAllocationCases[] = {
    {"u32_array_second_node", &FormatUInt32ArrayLines, {0, 0, 0, 1, 0, 0, 0, 2}, Hook::ObjectAlloc, 1},
    {"dump_first_node", &FormatByteStringLines, Bytes(20, 1), Hook::ObjectAlloc, 0},
    {"dump_last_node", &FormatByteStringLines, Bytes(20, 1), Hook::ObjectAlloc, 2},
    {"protected_copy", &FormatProtectedBytesLines, Bytes(20, 1), Hook::MemAlloc, 0},
    {"utf16_text", &FormatUtf16Lines, {0, 0x41, 0, 1}, Hook::MemRealloc, 0},
};

INSTANTIATE_TEST_SUITE_P(Pairs, LineAllocationFailure, ::testing::ValuesIn(kAllocationCases),
                         TestSupport::CaseName());

struct EscapeCase {
  const char* name;
  Text source;
  const char* expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class MarkupEscaping : public ::testing::TestWithParam<EscapeCase> {};

// The target starts with a longer text than several of the results, so leftovers from it would
// show in the text or the size.
TEST_P(MarkupEscaping, EscapesAndSizesExactly) {
  const EscapeCase& c = GetParam();
  CUnicodeString target;
  ASSERT_TRUE(target.Assign(W("previous text").c_str()));
  ASSERT_TRUE(EscapeMarkup(c.source.c_str(), &target));
  EXPECT_EQ(Narrow(target.GetString()), c.expected);
  // The size is in bytes with the terminator: "&quot;" has 6 units, so (6 + 1) * 2 = 14.
  EXPECT_EQ(target.GetSize(), (std::string(c.expected).size() + 1) * 2);
}

// A hexadecimal reference such as "&#x41;" passes unchanged, so its '&' is not escaped a second
// time. A decimal one is not recognized and does get its '&' escaped. Control characters become
// references with two upper-case hex digits. In the last case the question marks come from Narrow,
// and the exact size shows that both units passed through one for one.
const EscapeCase kEscapeCases[] = {
    {"mixed", W("a<b & c"), "a&lt;b &amp; c"},
    {"quote", W("\""), "&quot;"},
    {"apostrophe_and_greater", W("'>'"), "&apos;&gt;&apos;"},
    {"tab", W("\t"), "&#x09;"},
    {"control_low", Text{1, 0x1F}, "&#x01;&#x1F;"},
    {"existing_reference", W("&#x41;"), "&#x41;"},
    {"decimal_reference_is_escaped", W("&#65;"), "&amp;#65;"},
    {"empty", W(""), ""},
    {"above_ascii_passes", Text{0x00E9, 0x20AC}, "??"},
};

INSTANTIATE_TEST_SUITE_P(Texts, MarkupEscaping, ::testing::ValuesIn(kEscapeCases),
                         TestSupport::CaseName());

// An empty source is valid, as the table shows, but a null source or a null target is refused.
TEST(MarkupEscaping, MissingArgumentsFail) {
  CUnicodeString target;
  EXPECT_FALSE(EscapeMarkup(nullptr, &target));
  EXPECT_FALSE(EscapeMarkup(W("a").c_str(), nullptr));
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  EWireTextEncoding encoding;
  bool ok;
  Text expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class WireText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WireText, Decodes) {
  const DecodeCase& c = GetParam();
  CUnicodeString text;
  EXPECT_EQ(DecodeWireText(Data(c.bytes), static_cast<std::uint32_t>(c.bytes.size()), c.encoding, &text), c.ok);
  // After a refusal nothing is claimed about the text, so callers should not use it.
  if (c.ok) {
    EXPECT_EQ(Text(text.GetString()), c.expected);
  }
}

// UTF-16 is read big-endian and its last unit must be 0x0001. The bytes {1, 0} make 0x0100, the
// same mark in the wrong byte order, and are refused. A lone mark is a valid empty text, while no
// bytes at all is a failure. UTF-8 ends at the first nul, so 'b' is dropped.
const DecodeCase kDecodeCases[] = {
    {"utf16_big_endian", {0x20, 0xAC, 0x00, 0x41, 0, 1}, EWireTextEncoding::Utf16, true, Text{0x20AC, 0x41}},
    {"utf16_empty", {0, 1}, EWireTextEncoding::Utf16, true, Text{}},
    {"utf16_none", {}, EWireTextEncoding::Utf16, false, {}},
    {"utf16_last_unit_0100", {0, 0x41, 1, 0}, EWireTextEncoding::Utf16, false, {}},
    {"utf8_euro", {0xE2, 0x82, 0xAC, 0}, EWireTextEncoding::Utf8, true, Text{0x20AC}},
    {"utf8_stops_at_nul", {'a', 0, 'b', 0}, EWireTextEncoding::Utf8, true, W("a")},
    {"utf8_none", {}, EWireTextEncoding::Utf8, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Encodings, WireText, ::testing::ValuesIn(kDecodeCases),
                         TestSupport::CaseName());

// The integer and GUID readers want the exact size, and a null input or output makes them return
// false instead of being read or written.
TEST(Readers, RefuseMissingBytesAndOutputs) {
  const std::uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  EXPECT_TRUE(ReadUInt32BE(bytes, 4, &u32));
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_TRUE(ReadUInt64BE(bytes, 8, &u64));
  EXPECT_EQ(u64, 0x123456789ABCDEF0ull);
  EXPECT_FALSE(ReadUInt32BE(nullptr, 4, &u32));
  EXPECT_FALSE(ReadUInt32BE(bytes, 4, nullptr));
  EXPECT_FALSE(ReadUInt64BE(bytes, 8, nullptr));
  CGuidValue guid{};
  EXPECT_TRUE(ReadGuid(bytes, 16, &guid));
  // The first eight bytes split into fields of 4, 2 and 2 bytes, each read big-endian whatever the
  // byte order of the machine.
  EXPECT_EQ(guid.m_data1, 0x12345678u);
  EXPECT_EQ(guid.m_data2, 0x9ABCu);
  EXPECT_EQ(guid.m_data3, 0xDEF0u);
  EXPECT_FALSE(ReadGuid(bytes, 15, &guid));
  const std::uint8_t* view = nullptr;
  EXPECT_FALSE(ReadBytes(bytes, 0, &view));
  EXPECT_TRUE(ReadBytes(bytes, 1, &view));
  // ReadBytes hands back the caller's own pointer and copies nothing, so the view lasts just as
  // long as the source bytes.
  EXPECT_EQ(view, bytes);
}

// An empty buffer is not a valid request: null data or a size of 0 is refused by Assign, and
// Allocate refuses 0 as well.
TEST(SecureByteBuffer, CopiesAndRefuses) {
  CSecureByteBuffer buffer;
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_FALSE(buffer.Assign(nullptr, 3));
  EXPECT_FALSE(buffer.Assign(bytes, 0));
  EXPECT_FALSE(buffer.Allocate(0));
  ASSERT_TRUE(buffer.Assign(bytes, 3));
  EXPECT_EQ(buffer.GetSize(), 3u);
  // The buffer owns a copy, so later changes to the source do not reach it.
  EXPECT_NE(buffer.GetData(), bytes);
  EXPECT_EQ(buffer.GetData()[2], 3);
  {
    Os::Seam::ScopedRule failing(Os::Seam::FailCall(Hook::MemAlloc, Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(buffer.Allocate(8));
  }
  // The failed allocation freed the old block first.
  EXPECT_EQ(buffer.GetData(), nullptr);
  // The size drops to 0 together with the pointer, so a failed Allocate never leaves a size that
  // describes freed memory. A caller loses the old contents in that case.
  EXPECT_EQ(buffer.GetSize(), 0u);
}

}  // namespace
