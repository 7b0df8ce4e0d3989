// The bounded formatter and the formatted helpers: the same text on every
// target, and truncation reported instead of stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/format.h"
#include "runtime/strings.h"
#include "support/case_name.h"

namespace {

using KivRT::CAnsiString;
using KivRT::CUnicodeString;
using KivRT::FormatBounded;
using Os::WCHAR;
using WString = std::basic_string<WCHAR>;

WString Widen(const char* ascii) {
  WString out;
  for (const char* p = ascii; *p; ++p) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*p)));
  return out;
}

// Each case formats into a wide buffer of the given capacity.
struct WideCase {
  const char* name;
  int (*format)(WCHAR* buffer, std::uint32_t capacity);
  std::uint32_t capacity;
  int result;
  const char* text;  // ASCII of the expected buffer contents
};

class WideFormat : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideFormat, Text) {
  const WideCase& c = GetParam();
  WCHAR buffer[600];
  for (auto& unit : buffer) unit = WCHAR('#');
  EXPECT_EQ(c.format(buffer, c.capacity), c.result);
  EXPECT_EQ(WString(buffer), Widen(c.text));
  EXPECT_EQ(buffer[c.capacity], WCHAR('#'));  // nothing past the capacity
}

#define W(x) KIV_WIDE(x)
using B = WCHAR*;
using U = std::uint32_t;

INSTANTIATE_TEST_SUITE_P(
    Cases, WideFormat,
    ::testing::Values(
        WideCase{"Unsigned", [](B b, U n) { return FormatBounded(b, n, W("%u"), 42u); }, 32, 2, "42"},
        WideCase{"Long32", [](B b, U n) { return FormatBounded(b, n, W("%lu"), std::uint32_t{4294967295u}); }, 32, 10, "4294967295"},
        WideCase{"LongSigned", [](B b, U n) { return FormatBounded(b, n, W("%ld"), std::int32_t{-5}); }, 32, 2, "-5"},
        WideCase{"LongLongMin", [](B b, U n) { return FormatBounded(b, n, W("%lld"), INT64_MIN); }, 32, 20, "-9223372036854775808"},
        WideCase{"LongLongMax", [](B b, U n) { return FormatBounded(b, n, W("%llu"), UINT64_MAX); }, 32, 20, "18446744073709551615"},
        WideCase{"I64", [](B b, U n) { return FormatBounded(b, n, W("%I64u/%I64X"), std::uint64_t{1} << 40, std::uint64_t{255}); }, 32, 16, "1099511627776/FF"},
        WideCase{"HexLower", [](B b, U n) { return FormatBounded(b, n, W("0x%llx"), std::uint64_t{0xDEADBEEFCAFEull}); }, 32, 14, "0xdeadbeefcafe"},
        WideCase{"Hex16", [](B b, U n) { return FormatBounded(b, n, W("%016llX"), std::uint64_t{0x1234}); }, 32, 16, "0000000000001234"},
        WideCase{"Hex8", [](B b, U n) { return FormatBounded(b, n, W("%08X"), 0xABCu); }, 32, 8, "00000ABC"},
        WideCase{"Hex2", [](B b, U n) { return FormatBounded(b, n, W("%02X%02X"), 5u, 0xFFu); }, 32, 4, "05FF"},
        WideCase{"WidthRight", [](B b, U n) { return FormatBounded(b, n, W("[%5u]"), 42u); }, 32, 7, "[   42]"},
        WideCase{"WidthLeft", [](B b, U n) { return FormatBounded(b, n, W("[%-5u]"), 42u); }, 32, 7, "[42   ]"},
        WideCase{"NegativeWidths", [](B b, U n) { return FormatBounded(b, n, W("[%5d|%05d]"), -42, -42); }, 32, 13, "[  -42|-0042]"},
        WideCase{"StarWidth", [](B b, U n) { return FormatBounded(b, n, W("[%*u|%0*u]"), 4, 7u, 3, 7u); }, 32, 10, "[   7|007]"},
        WideCase{"StarNegativeLeft", [](B b, U n) { return FormatBounded(b, n, W("[%*u]"), -3, 7u); }, 32, 5, "[7  ]"},
        WideCase{"ZeroPaddedLongLong", [](B b, U n) {
                   return FormatBounded(b, n, W("%llu %02llu:%02llu:%02llu.%03llu.%04llu"), 3ull, 4ull, 5ull, 6ull, 7ull, 8ull);
                 }, 32, 19, "3 04:05:06.007.0008"},
        WideCase{"Address", [](B b, U n) { return FormatBounded(b, n, W("%u.%u.%u.%u"), 192u, 0u, 2u, 1u); }, 32, 9, "192.0.2.1"},
        WideCase{"ValueTwice", [](B b, U n) { return FormatBounded(b, n, W("%lu (0x%08X)"), std::uint32_t{255}, 255u); }, 32, 16, "255 (0x000000FF)"},
        WideCase{"Strings", [](B b, U n) { return FormatBounded(b, n, W("%ls %s in [%hs]"), W("wide"), W("too"), "narrow"); }, 32, 20, "wide too in [narrow]"},
        WideCase{"OtherWidthS", [](B b, U n) { return FormatBounded(b, n, W("%S"), "narrow"); }, 32, 6, "narrow"},
        WideCase{"PaddedEmpty", [](B b, U n) { return FormatBounded(b, n, W("%ls%*ls%ls"), W("ab"), 6, W(""), W("cd")); }, 32, 10, "ab      cd"},
        WideCase{"Precision", [](B b, U n) { return FormatBounded(b, n, W("%.3ls|%.4u"), W("abcdef"), 7u); }, 32, 8, "abc|0007"},
        WideCase{"Chars", [](B b, U n) { return FormatBounded(b, n, W("%c%hc%%"), int(W('x')), int('y')); }, 32, 3, "xy%"},
        WideCase{"NullStrings", [](B b, U n) { return FormatBounded(b, n, W("%ls %hs"), static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr)); }, 32, 13, "(null) (null)"},
        WideCase{"Fits", [](B b, U n) { return FormatBounded(b, n, W("abc")); }, 4, 3, "abc"},
        WideCase{"Truncated", [](B b, U n) { return FormatBounded(b, n, W("abcd")); }, 4, -1, "abc"},
        WideCase{"TruncatedNumber", [](B b, U n) { return FormatBounded(b, n, W("%u"), 123456u); }, 4, -1, "123"},
        WideCase{"TruncatedPadding", [](B b, U n) { return FormatBounded(b, n, W("%*ls"), 500, W("")); }, 8, -1, "       "},
        WideCase{"OnlyTerminator", [](B b, U n) { return FormatBounded(b, n, W("")); }, 1, 0, ""},
        WideCase{"NoRoom", [](B b, U n) { return FormatBounded(b, n, W("a")); }, 1, -1, ""},
        WideCase{"UnknownDirective", [](B b, U n) { return FormatBounded(b, n, W("%q")); }, 8, -1, ""},
        WideCase{"DanglingPercent", [](B b, U n) { return FormatBounded(b, n, W("ab%")); }, 8, -1, "ab"}),
    TestSupport::CaseName());

TEST(NarrowFormat, Text) {
  char buffer[65];
  const unsigned char a[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 1};
  EXPECT_EQ(FormatBounded(buffer, 65, "%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X",
                          a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
                          a[14], a[15]),
            39);
  EXPECT_STREQ(buffer, "2001:0DB8:0000:0000:0000:0000:ABCD:0001");
  EXPECT_EQ(FormatBounded(buffer, 65, "%s|%ls|%S|%lu", "n", KIV_WIDE("w\u00E9"), KIV_WIDE("x"), std::uint32_t{7}), 8);
  EXPECT_STREQ(buffer, "n|w?|x|7");  // wide text narrows to '?' outside ASCII
  EXPECT_EQ(FormatBounded(buffer, 4, "%u", 1234u), -1);
  EXPECT_STREQ(buffer, "123");
}

TEST(WideFormat, EightBitTextWidensByteForByte) {
  WCHAR buffer[8];
  ASSERT_EQ(FormatBounded(buffer, 8, KIV_WIDE("%hs"), "\xE9"), 1);
  EXPECT_EQ(buffer[0], WCHAR(0xE9));
}

// Any helper capacity: exactly capacity - 1 characters fit, one more fails
// and leaves the target as it was.
using Helper = int (*)(CUnicodeString&, const WCHAR*, int, unsigned);

template <std::uint32_t Capacity, bool Append>
int Helped(CUnicodeString& s, const WCHAR* format, int width, unsigned value) {
  return Append ? KivRT::AppendFormat<Capacity>(s, format, width, value)
                : KivRT::AssignFormat<Capacity>(s, format, width, value);
}

struct HelperCase {
  const char* name;
  Helper helper;
  std::uint32_t capacity;
  bool append;
};

class FormatHelper : public ::testing::TestWithParam<HelperCase> {};

TEST_P(FormatHelper, CapacityIsExact) {
  const HelperCase& c = GetParam();
  CUnicodeString s;
  ASSERT_TRUE(s.Assign(KIV_WIDE("old")));
  const std::uint32_t longest = c.capacity - 1;
  EXPECT_FALSE(c.helper(s, KIV_WIDE("%*u"), static_cast<int>(longest + 1), 1u));
  EXPECT_EQ(WString(s.GetString()), WString(KIV_WIDE("old")));
  EXPECT_EQ(s.GetSize(), 8u);
  EXPECT_FALSE(c.helper(s, nullptr, 0, 0u));
  EXPECT_EQ(WString(s.GetString()), WString(KIV_WIDE("old")));
  ASSERT_TRUE(c.helper(s, KIV_WIDE("%*u"), static_cast<int>(longest), 1u));
  const std::uint32_t expected = longest + (c.append ? 3 : 0);
  EXPECT_EQ(s.GetLength(), expected);
  EXPECT_EQ(s.GetSize(), (expected + 1) * 2);
  EXPECT_EQ(s.GetString()[expected - 1], WCHAR('1'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatHelper,
    ::testing::Values(HelperCase{"Append2", &Helped<2, true>, 2, true},
                      HelperCase{"Append17", &Helped<17, true>, 17, true},
                      HelperCase{"Append49", &Helped<49, true>, 49, true},
                      HelperCase{"Append65", &Helped<65, true>, 65, true},
                      HelperCase{"Append101", &Helped<101, true>, 101, true},
                      HelperCase{"Append301", &Helped<301, true>, 301, true},
                      HelperCase{"Assign2", &Helped<2, false>, 2, false},
                      HelperCase{"Assign21", &Helped<21, false>, 21, false},
                      HelperCase{"Assign65", &Helped<65, false>, 65, false},
                      HelperCase{"Assign101", &Helped<101, false>, 101, false},
                      HelperCase{"Assign201", &Helped<201, false>, 201, false},
                      HelperCase{"Assign257", &Helped<257, false>, 257, false},
                      HelperCase{"Assign501", &Helped<501, false>, 501, false},
                      HelperCase{"Assign777", &Helped<777, false>, 777, false}),
    TestSupport::CaseName());

TEST(FormatHelper, AnsiAssign65) {
  CAnsiString s;
  ASSERT_TRUE(s.Assign("old"));
  EXPECT_FALSE(KivRT::AssignFormat<65>(s, "%*u", 65, 1u));
  EXPECT_STREQ(s.GetString(), "old");
  EXPECT_FALSE(KivRT::AssignFormat<65>(s, nullptr));
  ASSERT_TRUE(KivRT::AssignFormat<65>(s, "%*u", 64, 1u));
  EXPECT_EQ(s.GetSize(), 65u);
  ASSERT_TRUE(KivRT::AssignFormat<65>(s, "%u.%u.%u.%u", 203u, 0u, 113u, 9u));
  EXPECT_STREQ(s.GetString(), "203.0.113.9");
}

}  // namespace
