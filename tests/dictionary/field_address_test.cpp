// IPv4 and IPv6 addresses as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/text_line_list.h"
#include "dictionary/value_formatters.h"
#include "support/case_name.h"

namespace {

using namespace KivRT;

// Expects non-null, nul-terminated text. A unit from 0x80 up becomes '?', because cutting 0x0131
// down to a char would give '1' and could hide a wrong result.
std::string Narrow(const Os::WCHAR* text) {
  std::string out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

struct AddressCase {
  const char* name;
  FieldTextFormatter text;
  FieldLineFormatter lines;
  std::vector<std::uint8_t> value;
  const char* expected;  // null: both formatters fail and leave their targets
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressFormatters : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressFormatters, ReplaceTextAndLines) {
  const AddressCase& c = GetParam();
  const auto size = static_cast<std::uint32_t>(c.value.size());
  // An empty vector may return a null or a non-null data(), so null is chosen here and the
  // "missing" cases run the same way on any library.
  const std::uint8_t* bytes = c.value.empty() ? nullptr : c.value.data();
  // The three modes must give the same text. A fresh target holding old text shows that success
  // replaces rather than appends.
  for (std::int32_t mode : {0, 1, 2}) {
    CUnicodeString target;
    ASSERT_TRUE(target.Assign(KIV_WIDE("previous")));
    EXPECT_EQ(c.text(bytes, size, mode, &target) != 0, c.expected != nullptr);
    EXPECT_EQ(Narrow(target.GetString()), c.expected ? c.expected : "previous");
  }
  CTextLineList lines;
  ASSERT_TRUE(lines.AppendLine()->Assign(KIV_WIDE("previous")));
  EXPECT_EQ(c.lines(bytes, size, &lines) != 0, c.expected != nullptr);
  // One line is right for both outcomes: the new text in place of the old line, or the old line
  // kept after a failure.
  ASSERT_EQ(lines.GetCount(), 1u);
  EXPECT_EQ(Narrow(lines.First()->m_text.GetString()), c.expected ? c.expected : "previous");
}

// In "ipv6_documentation" the groups are 2001, 0DB8, five zeros and 0001. Leading zeros are
// dropped and the zero run becomes "::", giving "2001:db8::1". "ipv6_full" has no zero group, so
// nothing collapses.
const AddressCase kCases[] = {
    {"ipv4", &FormatIPv4Text, &FormatIPv4Lines, {0xC0, 0xA8, 0x00, 0x01}, "192.168.0.1"},
    {"ipv4_zero", &FormatIPv4Text, &FormatIPv4Lines, {0, 0, 0, 0}, "0.0.0.0"},
    {"ipv4_broadcast", &FormatIPv4Text, &FormatIPv4Lines, {0xFF, 0xFF, 0xFF, 0xFF}, "255.255.255.255"},
    {"ipv4_three_bytes", &FormatIPv4Text, &FormatIPv4Lines, {192, 0, 2}, nullptr},
    {"ipv4_missing", &FormatIPv4Text, &FormatIPv4Lines, {}, nullptr},
    {"ipv6_loopback", &FormatIPv6Text, &FormatIPv6Lines, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {"ipv6_documentation", &FormatIPv6Text, &FormatIPv6Lines,
     {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, "2001:db8::1"},
    {"ipv6_full", &FormatIPv6Text, &FormatIPv6Lines,
     {0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, "2001:db8:1:2:3:4:5:6"},
    {"ipv6_fifteen_bytes", &FormatIPv6Text, &FormatIPv6Lines, std::vector<std::uint8_t>(15, 0x20), nullptr},
    {"ipv6_seventeen_bytes", &FormatIPv6Text, &FormatIPv6Lines, std::vector<std::uint8_t>(17, 0x20), nullptr},
    {"ipv6_missing", &FormatIPv6Text, &FormatIPv6Lines, {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Addresses, AddressFormatters, ::testing::ValuesIn(kCases),
                         TestSupport::CaseName());

}  // namespace
