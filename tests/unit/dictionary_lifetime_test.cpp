// Counted set-up and tear-down of the field dictionary.
#include <gtest/gtest.h>

#include "dictionary/field_dictionary.h"

namespace {

using KivRT::CFieldDictionary;
using KivRT::CFieldDictionaryRef;

TEST(FieldDictionaryRef, SecondReferenceOnlyCounts) {
  const std::int32_t before = CFieldDictionary::GetReferenceCount();
  {
    CFieldDictionaryRef first;
    EXPECT_EQ(CFieldDictionary::GetReferenceCount(), before + 1);
    {
      CFieldDictionaryRef second;
      EXPECT_EQ(CFieldDictionary::GetReferenceCount(), before + 2);
    }
    EXPECT_EQ(CFieldDictionary::GetReferenceCount(), before + 1);
  }
  EXPECT_EQ(CFieldDictionary::GetReferenceCount(), before);
}

}  // namespace
