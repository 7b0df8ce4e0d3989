// Enumeration types and their formatters.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#endif

#include "dictionary/enum_formatter.h"

namespace {

using namespace KivRT;
using Text = std::basic_string<Os::WCHAR>;

// Needs nul-terminated text. Units from 0x80 up become '?' so that they cannot pass for ASCII in a
// comparison.
std::string Narrow(const Os::WCHAR* text) {
  std::string out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// Gives the demangled name of E, or an empty string where no demangler is available or it fails.
// The demangler allocates its result with malloc, hence the free, which also accepts the null of a
// failed call.
template <class E>
std::string CompilerName() {
#if defined(__GNUC__)
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(E).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : "";
  std::free(name);
  return out;
#else
  return {};
#endif
}

// Holds what differs between the enumeration types as plain data and function pointers, so that
// one runtime loop can test them all.
struct CTypeRecord {
  std::uint32_t tag;
  std::string name;
  std::string compilerName;
  FieldTextFormatter text;
  FieldLineFormatter lines;
};

// The argument serves to deduce the pack, which then expands to one record per type in list order.
// A value-initialized Types{} selects the DescribeEnumeration overload.
template <class... Types>
std::vector<CTypeRecord> Records(TTypeList<Types...>) {
  return {CTypeRecord{DescribeEnumeration(Types{}).m_tag, DescribeEnumeration(Types{}).m_typeName,
                      CompilerName<Types>(), &FormatEnumerationText<Types>, &FormatEnumerationLines<Types>}...};
}

// Built on the first call and kept for the whole run, so references to its records stay valid.
const std::vector<CTypeRecord>& AllTypes() {
  static const std::vector<CTypeRecord> all = Records(TFieldEnumerations{});
  return all;
}

TEST(FieldEnumerations, FortyFiveTypesWithDistinctTagsAndNames) {
  ASSERT_EQ(AllTypes().size(), 45u);
  // Sets drop duplicates, so a final size of 45 proves that no tag or name occurs twice.
  std::set<std::uint32_t> tags;
  std::set<std::string> names;
  for (const auto& t : AllTypes()) {
    EXPECT_GE(t.tag, 154u);
    EXPECT_LE(t.tag, 1988u);
    tags.insert(t.tag);
    names.insert(t.name);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(t.name.rfind("enum NKivProtocol::", 0), 0u) << t.name;
#if defined(__GNUC__)
    // The name each type gives itself must be the type's own name.
    EXPECT_EQ(t.name, "enum " + t.compilerName);
#endif
  }
  EXPECT_EQ(tags.size(), 45u);
  EXPECT_EQ(names.size(), 45u);
}

struct ValueCase {
  std::vector<std::uint8_t> bytes;
  const char* number;  // null: refused
};

class EnumerationFallback : public ::testing::TestWithParam<ValueCase> {};

// The four bytes are read big-endian, so {0, 0, 0, 7} gives "Unknown value 7 in [" and the type's
// name. The mode has no influence, not even the value 5, and the old text is replaced.
TEST_P(EnumerationFallback, EveryModeReplacesWithTheFallback) {
  const ValueCase& c = GetParam();
  const auto size = static_cast<std::uint32_t>(c.bytes.size());
  for (const auto& t : AllTypes()) {
    const std::string expected = c.number ? std::string("Unknown value ") + c.number + " in [" + t.name + "]" : "";
    for (std::int32_t mode : {0, 1, 2, 5}) {
      CUnicodeString target;
      ASSERT_TRUE(target.Assign(KIV_WIDE("before")));
      const int result = t.text(c.bytes.data(), size, mode, &target);
      EXPECT_EQ(result != 0, c.number != nullptr);
      EXPECT_EQ(Narrow(target.GetString()), c.number ? expected : "before") << t.name << " mode " << mode;
    }
    // Two old lines tell the outcomes apart: success leaves one line, failure leaves both.
    CTextLineList lines;
    ASSERT_TRUE(lines.AppendLine()->Assign(KIV_WIDE("one")));
    ASSERT_TRUE(lines.AppendLine()->Assign(KIV_WIDE("two")));
    EXPECT_EQ(t.lines(c.bytes.data(), size, &lines) != 0, c.number != nullptr);
    ASSERT_EQ(lines.GetCount(), c.number ? 1u : 2u);
    EXPECT_EQ(Narrow(lines.First()->m_text.GetString()), c.number ? expected : "one");
  }
}

// Four 0xFF bytes must print as an unsigned number, not as -1. Three or five bytes are refused.
INSTANTIATE_TEST_SUITE_P(Values, EnumerationFallback,
                         ::testing::Values(ValueCase{{0, 0, 0, 7}, "7"},
                                           ValueCase{{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
                                           ValueCase{{0, 0, 7}, nullptr}, ValueCase{{0, 0, 0, 0, 7}, nullptr}));

// The input is valid, so the null target is the sole reason for these failures.
TEST(EnumerationFallback, MissingTargetsFail) {
  const std::uint8_t seven[4] = {0, 0, 0, 7};
  const auto& t = AllTypes().front();
  EXPECT_EQ(t.text(seven, 4, 1, nullptr), 0);
  EXPECT_EQ(t.lines(seven, 4, nullptr), 0);
}

}  // namespace
