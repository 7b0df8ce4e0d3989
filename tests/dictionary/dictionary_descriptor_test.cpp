// The descriptor initialisers and the registration node.
#include <gtest/gtest.h>

#include "dictionary/field_descriptor.h"
#include "dictionary/value_formatters.h"
#include "runtime/strings.h"
#include "support/case_name.h"

namespace {

using namespace KivRT;

constexpr CFieldMemberEntry kWithAnyField[] = {
    {kMemberEntryHeader, 0x1100, 0, 0, ""},
    {kMemberEntryMember, 0x09000001, 0, 1, ""},
    {kMemberEntryAnyField, 0, 0, 0, "AnyField"},
};

struct AnyFieldCase {
  const char* name;
  const CFieldMemberEntry* members;
  std::uint32_t count;
  std::uint32_t expected;
};

void PrintTo(const AnyFieldCase& c, std::ostream* os) { *os << c.name; }

class InitStructure : public ::testing::TestWithParam<AnyFieldCase> {};

TEST_P(InitStructure, AcceptsAnyFieldOnlyWithinTheCount) {
  const AnyFieldCase& c = GetParam();
  CFieldDescriptor d;
  d.InitStructure(0x1100, 5, nullptr, nullptr, c.members, c.count);
  EXPECT_EQ(d.AcceptsAnyField(), c.expected);
  EXPECT_EQ(d.GetKind(), kFieldKindStructure);
  EXPECT_EQ(d.GetTypeCode(), 0u);
  EXPECT_EQ(d.GetScope(), 5u);
  EXPECT_EQ(d.GetMembers(), c.members);
  EXPECT_EQ(d.GetMemberCount(), c.count);
  EXPECT_EQ(d.GetLineFormatter(), nullptr);
  EXPECT_EQ(d.GetTextFormatter(), nullptr);
  ASSERT_NE(d.GetName(), nullptr);
  ASSERT_NE(d.GetDescription(), nullptr);
  EXPECT_EQ(d.GetName()[0], 0);
  EXPECT_EQ(d.GetDescription()[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, InitStructure,
                         ::testing::Values(AnyFieldCase{"whole_table", kWithAnyField, 3, 1},
                                           AnyFieldCase{"any_field_beyond_count", kWithAnyField, 2, 0},
                                           AnyFieldCase{"count_zero", kWithAnyField, 0, 0},
                                           AnyFieldCase{"no_table", nullptr, 3, 0}),
                         TestSupport::CaseName());

TEST(InitScalar, FillsEveryWordAndNeverANullText) {
  CFieldDescriptor d;
  d.InitStructure(0x1100, 5, nullptr, nullptr, kWithAnyField, 3);
  d.InitScalar(kFieldKindScalar, 0x04010001, 7, 1, nullptr, nullptr, &FormatDurationLines, &FormatDurationText);
  EXPECT_EQ(d.GetKind(), kFieldKindScalar);
  EXPECT_EQ(d.GetIdentifier(), 0x04010001u);
  EXPECT_EQ(d.GetTypeCode(), 7u);
  EXPECT_EQ(d.GetScope(), 1u);
  EXPECT_EQ(d.GetLineFormatter(), &FormatDurationLines);
  EXPECT_EQ(d.GetTextFormatter(), &FormatDurationText);
  EXPECT_EQ(d.GetMembers(), nullptr);
  EXPECT_EQ(d.GetMemberCount(), 0u);
  EXPECT_EQ(d.AcceptsAnyField(), 0u);
  ASSERT_NE(d.GetName(), nullptr);
  EXPECT_EQ(d.GetName()[0], 0);
  const Os::WCHAR name[] = KIV_WIDE("n");
  d.InitScalar(kFieldKindScalar, 1, 0, 0, name, name, nullptr, nullptr);
  EXPECT_EQ(d.GetName(), name);
  EXPECT_EQ(d.GetDescription(), name);
}

TEST(FieldDescriptorNode, ConstructionLinksInFrontOfTheHead) {
  CFieldDescriptorNode* head = nullptr;
  CFieldDescriptorNode first(&head, kFieldKindScalar, 0x01000001, 0, 0, nullptr, nullptr, nullptr, nullptr);
  CFieldDescriptorNode second(&head, 0x1100, 0, nullptr, nullptr, kWithAnyField, 3);
  EXPECT_EQ(head, &second);
  EXPECT_EQ(second.GetNext(), &first);
  EXPECT_EQ(first.GetNext(), nullptr);
  EXPECT_EQ(second.GetDescriptor().AcceptsAnyField(), 1u);
  EXPECT_EQ(first.GetDescriptor().GetIdentifier(), 0x01000001u);
}

}  // namespace
