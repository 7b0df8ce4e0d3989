// Counted set-up and tear-down of the field dictionary, and the indexing pass
// that stops at its first failed insertion.
#include <gtest/gtest.h>

#include "dictionary/field_dictionary.h"
#include "dictionary/field_table.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CFieldDictionary;
using KivRT::CFieldDictionaryRef;

constexpr std::uint32_t kDescriptors = KivRT::kFieldTableRowCount;

// Starts every case from a released dictionary and gives back the references
// that the library's own static objects hold.
class FieldDictionaryLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    m_held = CFieldDictionary::GetReferenceCount();
    for (std::int32_t i = 0; i < m_held; ++i) CFieldDictionary::Release();
  }
  void TearDown() override {
    while (CFieldDictionary::GetReferenceCount() > 0) CFieldDictionary::Release();
    for (std::int32_t i = 0; i < m_held; ++i) CFieldDictionary::AddRef();
  }
  std::int32_t m_held = 0;
};

TEST_F(FieldDictionaryLifetime, FirstReferenceBuildsSecondOnlyCounts) {
  ASSERT_EQ(CFieldDictionary::GetReferenceCount(), 0);
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), 0u);
  {
    CFieldDictionaryRef first;
    EXPECT_EQ(CFieldDictionary::GetReferenceCount(), 1);
    EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kDescriptors);
    EXPECT_EQ(CFieldDictionary::GetValueNameIndexCount(), 0u);
    {
      CFieldDictionaryRef second;
      EXPECT_EQ(CFieldDictionary::GetReferenceCount(), 2);
      EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kDescriptors);
    }
    EXPECT_EQ(CFieldDictionary::GetReferenceCount(), 1);
    EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kDescriptors);
    EXPECT_NE(CFieldDictionary::FindDescriptor(0x1001), nullptr);
  }
  EXPECT_EQ(CFieldDictionary::GetReferenceCount(), 0);
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), 0u);
  EXPECT_EQ(CFieldDictionary::GetValueNameIndexCount(), 0u);
  EXPECT_EQ(CFieldDictionary::FindDescriptor(0x1001), nullptr);
  // The list and its descriptors outlive the indexes.
  ASSERT_NE(CFieldDictionary::GetFirst(), nullptr);
  EXPECT_EQ(CFieldDictionary::GetFirst()->GetDescriptor().GetIdentifier(), 0x132Bu);
}

TEST_F(FieldDictionaryLifetime, RebuildAddsNoNodes) {
  std::uint32_t first = 0;
  {
    CFieldDictionaryRef ref;
    for (auto* n = CFieldDictionary::GetFirst(); n != nullptr; n = n->GetNext()) ++first;
  }
  CFieldDictionaryRef again;
  std::uint32_t second = 0;
  for (auto* n = CFieldDictionary::GetFirst(); n != nullptr; n = n->GetNext()) ++second;
  EXPECT_EQ(first, kDescriptors);
  EXPECT_EQ(second, kDescriptors);
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kDescriptors);
}

TEST_F(FieldDictionaryLifetime, IdentifierAlreadyIndexedStopsThePass) {
  CFieldDictionaryRef ref;
  // The head's identifier is present, so the walk stops at its first node.
  EXPECT_FALSE(CFieldDictionary::RegisterAll());
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kDescriptors);
}

struct AllocationFailureCase {
  unsigned nodesBefore;  // insertions that succeed before the failure
};

class FieldDictionaryAllocation : public FieldDictionaryLifetime,
                                  public ::testing::WithParamInterface<AllocationFailureCase> {};

TEST_P(FieldDictionaryAllocation, FailedNodeStopsTheRest) {
  const unsigned before = GetParam().nodesBefore;
  {
    Os::Seam::ScopedRule failing(
        Os::Seam::OnThisThread(Os::Seam::FailCall(Hook::ObjectAlloc, Os::ERROR_NOT_ENOUGH_MEMORY, 0, before, 1)));
    CFieldDictionary::AddRef();
  }
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), before);
  // The walk runs from the head, so the descriptors registered last are the
  // ones that were indexed.
  std::uint32_t position = 0;
  for (auto* n = CFieldDictionary::GetFirst(); n != nullptr; n = n->GetNext(), ++position) {
    const bool indexed = CFieldDictionary::FindDescriptor(n->GetDescriptor().GetIdentifier()) == &n->GetDescriptor();
    EXPECT_EQ(indexed, position < before) << position;
  }
  CFieldDictionary::Release();
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nodes, FieldDictionaryAllocation,
                         ::testing::Values(AllocationFailureCase{0}, AllocationFailureCase{1},
                                           AllocationFailureCase{437}, AllocationFailureCase{873}));

TEST(FieldDictionaryValueNames, NoPairIsNamed) {
  CFieldDictionaryRef ref;
  const std::uint32_t pairs[][2] = {{0, 0}, {7, 154}, {0xFFFFFFFFu, 1988}, {10240, 154}};
  for (const auto& pair : pairs) EXPECT_EQ(CFieldDictionary::FindValueName(pair[0], pair[1]), nullptr);
}

}  // namespace
