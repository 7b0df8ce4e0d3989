// The descriptor table as the registered dictionary holds it at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dictionary/enum_formatter.h"
#include "dictionary/field_dictionary.h"
#include "dictionary/field_table.h"
#include "dictionary/value_formatters.h"

namespace {

using namespace KivRT;
namespace Totals = KivRT::FieldTableTotals;

constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

// The generator's totals in the shapes the cases count in.
template <std::size_t N>
std::map<std::uint32_t, int> AsMap(const Totals::CCount (&counts)[N]) {
  std::map<std::uint32_t, int> out;
  for (const auto& c : counts) out[c.m_key] = static_cast<int>(c.m_rows);
  return out;
}
template <std::size_t N>
std::set<std::uint32_t> AsSet(const std::uint32_t (&values)[N]) {
  return std::set<std::uint32_t>(values, values + N);
}

class FieldTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ref = new CFieldDictionaryRef(); }
  static void TearDownTestSuite() {
    delete s_ref;
    s_ref = nullptr;
  }

  // Registration order: the reverse of the list.
  static std::vector<const CFieldDescriptor*> Registered() {
    std::vector<const CFieldDescriptor*> all;
    for (auto* n = CFieldDictionary::GetFirst(); n != nullptr; n = n->GetNext()) all.push_back(&n->GetDescriptor());
    std::reverse(all.begin(), all.end());
    return all;
  }
  static std::vector<const CFieldDescriptor*> OfKind(std::uint32_t kind) {
    std::vector<const CFieldDescriptor*> out;
    for (auto* d : Registered()) {
      if (d->GetKind() == kind) out.push_back(d);
    }
    return out;
  }
  static const CFieldDescriptor& Find(std::uint32_t id) {
    const CFieldDescriptor* d = CFieldDictionary::FindDescriptor(id);
    EXPECT_NE(d, nullptr) << std::hex << id;
    static const CFieldDescriptor kNone;
    return d ? *d : kNone;
  }

  static CFieldDictionaryRef* s_ref;
};
CFieldDictionaryRef* FieldTable::s_ref = nullptr;

// Names each formatter pair by its text formatter.
template <class... Types>
void AddEnumerationPairs(std::map<FieldTextFormatter, std::string>& names, TTypeList<Types...>) {
  (names.emplace(&FormatEnumerationText<Types>, std::string("enum:") + DescribeEnumeration(Types{}).m_typeName), ...);
}

std::map<FieldTextFormatter, std::string> PairNames() {
  std::map<FieldTextFormatter, std::string> names = {
      {&FormatUInt32Text, "UInt32"}, {&FormatUInt64Text, "UInt64"}, {&FormatInt32Text, "Int32"},
      {&FormatInt64Text, "Int64"}, {&FormatHex64Text, "Hex64"}, {&FormatUInt32ArrayText, "UInt32Array"},
      {&FormatUInt64ArrayText, "UInt64Array"}, {&FormatUtcDateTimeText, "UtcDateTime"},
      {&FormatLocalDateTimeText, "LocalDateTime"}, {&FormatDurationText, "Duration"}, {&FormatUtf16Text, "Utf16"},
      {&FormatUtf8Text, "Utf8"}, {&FormatByteStringText, "ByteString"},
      {&FormatProtectedBytesText, "ProtectedBytes"}, {&FormatPasswordText, "Password"}, {&FormatIPv4Text, "IPv4"},
      {&FormatIPv6Text, "IPv6"}, {&FormatGuidText, "Guid"}};
  AddEnumerationPairs(names, TFieldEnumerations{});
  return names;
}

std::map<FieldLineFormatter, FieldTextFormatter> PairLines() {
  std::map<FieldLineFormatter, FieldTextFormatter> lines = {
      {&FormatUInt32Lines, &FormatUInt32Text}, {&FormatUInt64Lines, &FormatUInt64Text},
      {&FormatInt32Lines, &FormatInt32Text}, {&FormatInt64Lines, &FormatInt64Text},
      {&FormatHex64Lines, &FormatHex64Text}, {&FormatUInt32ArrayLines, &FormatUInt32ArrayText},
      {&FormatUInt64ArrayLines, &FormatUInt64ArrayText}, {&FormatUtcDateTimeLines, &FormatUtcDateTimeText},
      {&FormatLocalDateTimeLines, &FormatLocalDateTimeText}, {&FormatDurationLines, &FormatDurationText},
      {&FormatUtf16Lines, &FormatUtf16Text}, {&FormatUtf8Lines, &FormatUtf8Text},
      {&FormatByteStringLines, &FormatByteStringText}, {&FormatProtectedBytesLines, &FormatProtectedBytesText},
      {&FormatPasswordLines, &FormatPasswordText}, {&FormatIPv4Lines, &FormatIPv4Text},
      {&FormatIPv6Lines, &FormatIPv6Text}, {&FormatGuidLines, &FormatGuidText}};
  return lines;
}

template <class... Types>
void AddEnumerationLines(std::map<FieldLineFormatter, FieldTextFormatter>& lines, TTypeList<Types...>) {
  (lines.emplace(&FormatEnumerationLines<Types>, &FormatEnumerationText<Types>), ...);
}

std::uint32_t ValueClass(std::uint32_t id) { return id >> 24; }
std::uint32_t SubScope(std::uint32_t id) { return (id >> 16) & 0xFF; }
std::uint32_t Number(std::uint32_t id) { return id & 0xFFFF; }

TEST_F(FieldTable, DescriptorsAndIdentifiers) {
  const auto all = Registered();
  ASSERT_EQ(all.size(), kFieldTableRowCount);
  EXPECT_EQ(OfKind(1).size(), Totals::kScalars);
  EXPECT_EQ(OfKind(2).size(), Totals::kStructures);
  std::set<std::uint32_t> ids;
  for (auto* d : all) {
    ids.insert(d->GetIdentifier());
    EXPECT_EQ(CFieldDictionary::FindDescriptor(d->GetIdentifier()), d);
    ASSERT_NE(d->GetName(), nullptr);
    ASSERT_NE(d->GetDescription(), nullptr);
    EXPECT_EQ(d->GetName()[0], 0);
    EXPECT_EQ(d->GetDescription()[0], 0);
  }
  EXPECT_EQ(ids.size(), kFieldTableRowCount);
  EXPECT_EQ(CFieldDictionary::GetDescriptorIndexCount(), kFieldTableRowCount);
  // Every structure registers after every scalar field.
  EXPECT_TRUE(std::is_partitioned(all.begin(), all.end(), [](auto* d) { return d->GetKind() == 1; }));
}

TEST_F(FieldTable, ValueClassesTypeCodesAndPairs) {
  const auto names = PairNames();
  auto lines = PairLines();
  AddEnumerationLines(lines, TFieldEnumerations{});
  std::map<std::uint32_t, int> classes;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::string>, int> pairs;
  std::set<std::string> enumerations;
  for (auto* d : OfKind(1)) {
    const std::uint32_t vc = ValueClass(d->GetIdentifier());
    ++classes[vc];
    EXPECT_EQ(d->GetMembers(), nullptr);
    EXPECT_EQ(d->GetMemberCount(), 0u);
    EXPECT_EQ(d->AcceptsAnyField(), 0u);
    auto name = names.find(d->GetTextFormatter());
    ASSERT_NE(name, names.end()) << std::hex << d->GetIdentifier();
    // Both formatters of a row belong to the same pair.
    auto line = lines.find(d->GetLineFormatter());
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->second, d->GetTextFormatter());
    std::string pair = name->second;
    if (pair.rfind("enum:", 0) == 0) {
      EXPECT_TRUE(enumerations.insert(pair).second) << pair << " used twice";
      pair = "Enum";
    }
    ++pairs[{vc, d->GetTypeCode(), pair}];
  }
  EXPECT_EQ(classes, AsMap(Totals::kValueClasses));
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::string>, int> expected;
  for (const auto& p : Totals::kPairs) expected[{p.m_valueClass, p.m_typeCode, p.m_pair}] = static_cast<int>(p.m_rows);
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(enumerations.size(), Totals::kEnumerationRows);
}

TEST_F(FieldTable, Scopes) {
  std::map<std::uint32_t, int> scalars, structures;
  for (auto* d : Registered()) ++(d->GetKind() == 1 ? scalars : structures)[d->GetScope()];
  EXPECT_EQ(scalars, AsMap(Totals::kScalarScopes));
  EXPECT_EQ(structures, AsMap(Totals::kStructureScopes));
}

TEST_F(FieldTable, SubScopeNumbering) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> numbers;
  std::map<std::uint32_t, std::set<std::uint32_t>> classesOfNumber;
  for (auto* d : OfKind(1)) {
    const std::uint32_t id = d->GetIdentifier();
    const std::uint32_t scope = d->GetScope();
    EXPECT_EQ(SubScope(id), scope >= 1 && scope <= 4 ? scope : 0u) << std::hex << id;
    numbers[SubScope(id)].push_back(Number(id));
    if (SubScope(id) == 0) classesOfNumber[Number(id)].insert(ValueClass(id));
  }
  for (auto [subScope, size] : AsMap(Totals::kLocalSubScopes)) {
    auto list = numbers[subScope];
    std::sort(list.begin(), list.end());
    std::vector<std::uint32_t> expected;
    for (int i = 1; i <= size; ++i) expected.push_back(static_cast<std::uint32_t>(i));
    EXPECT_EQ(list, expected) << "sub-scope " << subScope;
  }
  EXPECT_EQ(classesOfNumber.size(), Totals::kSharedNumbers);
  EXPECT_GE(classesOfNumber.begin()->first, 0u);
  EXPECT_EQ(classesOfNumber.rbegin()->first, Totals::kLargestSharedNumber);
  std::set<std::uint32_t> shared;
  for (auto& [number, classes] : classesOfNumber) {
    if (classes.size() > 1) shared.insert(number);
    EXPECT_LE(classes.size(), 2u);
  }
  EXPECT_EQ(shared, AsSet(Totals::kNumbersInTwoClasses));
}

TEST_F(FieldTable, MemberTables) {
  int entries = 0, headers = 0, members = 0, anyFields = 0, scalarMembers = 0, structureMembers = 0;
  std::map<std::uint32_t, int> flags, maxima;
  int withFlagOne = 0, flagOneFirst = 0;
  std::uint32_t smallest = 1000, largest = 0;
  std::vector<std::uint32_t> selfContained;
  for (auto* d : OfKind(2)) {
    const std::uint32_t id = d->GetIdentifier();
    EXPECT_GE(id, 0x1001u);
    EXPECT_LE(id, 0x1334u);
    EXPECT_EQ(d->GetTypeCode(), 0u);
    EXPECT_EQ(d->GetLineFormatter(), nullptr);
    EXPECT_EQ(d->GetTextFormatter(), nullptr);
    EXPECT_EQ(d->AcceptsAnyField(), AsSet(Totals::kAnyFieldHolders).count(id));
    const CFieldMemberEntry* table = d->GetMembers();
    const std::uint32_t count = d->GetMemberCount();
    ASSERT_NE(table, nullptr);
    smallest = std::min(smallest, count);
    largest = std::max(largest, count);
    entries += static_cast<int>(count);
    EXPECT_EQ(table[0].m_entryKind, 1u);
    EXPECT_EQ(table[0].m_identifier, id);
    EXPECT_EQ(table[0].m_memberFlag, 0u);
    EXPECT_EQ(table[0].m_maxOccurrences, 0u);
    std::vector<std::uint32_t> tableFlags;
    for (std::uint32_t i = 0; i < count; ++i) {
      const CFieldMemberEntry& e = table[i];
      ASSERT_NE(e.m_entryName, nullptr);
      if (e.m_entryKind == 1) {
        ++headers;
        EXPECT_EQ(i, 0u);
        EXPECT_STREQ(e.m_entryName, "");
        continue;
      }
      if (e.m_entryKind == 3) {
        ++anyFields;
        EXPECT_EQ(e.m_identifier, 0u);
        EXPECT_EQ(e.m_memberFlag, 0u);
        EXPECT_EQ(e.m_maxOccurrences, 0u);
        EXPECT_STREQ(e.m_entryName, "AnyField");
        continue;
      }
      ASSERT_EQ(e.m_entryKind, 2u);
      EXPECT_STREQ(e.m_entryName, "");
      ++members;
      const CFieldDescriptor* member = CFieldDictionary::FindDescriptor(e.m_identifier);
      ASSERT_NE(member, nullptr) << std::hex << id << " names " << e.m_identifier;
      ++(member->GetKind() == 1 ? scalarMembers : structureMembers);
      if (e.m_identifier == id) {
        selfContained.push_back(id);
        EXPECT_LE(e.m_maxOccurrences, 100u);
      }
      ++flags[e.m_memberFlag];
      ++maxima[e.m_maxOccurrences == 1 || e.m_maxOccurrences == kUnlimited ? e.m_maxOccurrences : 0];
      if (e.m_maxOccurrences != 1 && e.m_maxOccurrences != kUnlimited) {
        const std::set<std::uint32_t> allowed = {2, 3, 5, 32, 50, 100, 10000};
        EXPECT_EQ(allowed.count(e.m_maxOccurrences), 1u) << e.m_maxOccurrences;
      }
      tableFlags.push_back(e.m_memberFlag);
    }
    const auto ones = std::count(tableFlags.begin(), tableFlags.end(), 1u);
    if (ones > 0) {
      ++withFlagOne;
      flagOneFirst += std::all_of(tableFlags.begin(), tableFlags.begin() + ones, [](auto f) { return f == 1; });
    }
  }
  EXPECT_EQ(smallest, Totals::kSmallestTable);
  EXPECT_EQ(largest, Totals::kLargestTable);
  EXPECT_EQ(entries, static_cast<int>(Totals::kEntries));
  EXPECT_EQ(headers, static_cast<int>(Totals::kStructures));
  EXPECT_EQ(members, static_cast<int>(Totals::kMembers));
  EXPECT_EQ(anyFields, static_cast<int>(Totals::kAnyFieldEntries));
  EXPECT_EQ(scalarMembers, static_cast<int>(Totals::kScalarMembers));
  EXPECT_EQ(structureMembers, static_cast<int>(Totals::kStructureMembers));
  EXPECT_EQ(flags, AsMap(Totals::kMemberFlags));
  EXPECT_EQ(maxima, AsMap(Totals::kMaxima));
  EXPECT_EQ(withFlagOne, static_cast<int>(Totals::kTablesWithFlagOne));
  EXPECT_EQ(flagOneFirst, static_cast<int>(Totals::kTablesWithFlagOneFirst));
  EXPECT_EQ(selfContained, std::vector<std::uint32_t>(std::begin(Totals::kSelfContained), std::end(Totals::kSelfContained)));
}

TEST_F(FieldTable, RegistrationRuns) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> runs;
  for (auto* d : Registered()) {
    if (!runs.empty() && std::get<0>(runs.back()) == d->GetKind() && std::get<1>(runs.back()) == d->GetScope()) {
      ++std::get<2>(runs.back());
    } else {
      runs.emplace_back(d->GetKind(), d->GetScope(), 1);
    }
  }
  std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> expected;
  for (const auto& r : Totals::kRuns) expected.emplace_back(r.m_kind, r.m_scope, static_cast<int>(r.m_rows));
  EXPECT_EQ(runs, expected);
}

struct TellingScalar {
  std::uint32_t position;  // in registration order
  std::uint32_t id;
  std::uint32_t typeCode;
  std::uint32_t scope;
  FieldTextFormatter text;
};

TEST_F(FieldTable, TellingScalarRows) {
  const auto all = Registered();
  const TellingScalar rows[] = {{0, 0x01000000, 0, 5, &FormatUInt32Text},
                                {1, 0x04010001, 7, 1, &FormatDurationText},
                                {2, 0x02010002, 3, 1, &FormatUInt64Text}};
  for (const auto& row : rows) {
    const CFieldDescriptor* d = all[row.position];
    EXPECT_EQ(d->GetKind(), 1u);
    EXPECT_EQ(d->GetIdentifier(), row.id);
    EXPECT_EQ(d->GetTypeCode(), row.typeCode);
    EXPECT_EQ(d->GetScope(), row.scope);
    EXPECT_EQ(d->GetTextFormatter(), row.text);
  }
  const CFieldDescriptor& field = Find(0x04010001);
  EXPECT_EQ(field.GetKind(), 1u);
  EXPECT_EQ(ValueClass(field.GetIdentifier()), 4u);
  EXPECT_EQ(SubScope(field.GetIdentifier()), 1u);
  EXPECT_EQ(Find(0x1001).GetKind(), 2u);
}

struct TellingMember {
  std::uint32_t id;
  std::uint32_t flag;  // kAnyFlag when the row leaves it open
  std::uint32_t maximum;
};
constexpr std::uint32_t kAnyFlag = 99;

void ExpectMembers(const CFieldDescriptor& d, std::uint32_t scope, const std::vector<TellingMember>& expected,
                   bool anyField) {
  EXPECT_EQ(d.GetKind(), 2u);
  EXPECT_EQ(d.GetScope(), scope);
  ASSERT_EQ(d.GetMemberCount(), expected.size() + 1 + (anyField ? 1 : 0));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CFieldMemberEntry& e = d.GetMembers()[i + 1];
    EXPECT_EQ(e.m_entryKind, 2u);
    EXPECT_EQ(e.m_identifier, expected[i].id) << i;
    if (expected[i].flag != kAnyFlag) {
      EXPECT_EQ(e.m_memberFlag, expected[i].flag) << i;
    }
    EXPECT_EQ(e.m_maxOccurrences, expected[i].maximum) << i;
  }
  if (anyField) {
    EXPECT_EQ(d.GetMembers()[expected.size() + 1].m_entryKind, 3u);
  }
}

TEST_F(FieldTable, TellingStructureRows) {
  const auto structures = OfKind(2);
  EXPECT_EQ(structures.front()->GetIdentifier(), 0x1001u);
  EXPECT_EQ(structures.back()->GetIdentifier(), 0x132Bu);

  const CFieldDescriptor& first = Find(0x1001);
  EXPECT_EQ(first.GetScope(), 5u);
  ASSERT_EQ(first.GetMemberCount(), 13u);
  EXPECT_EQ(first.GetMembers()[1].m_memberFlag, 1u);
  std::set<std::uint32_t> localSet;
  for (std::uint32_t i = 1; i < 13; ++i) {
    const CFieldMemberEntry& e = first.GetMembers()[i];
    EXPECT_EQ(e.m_maxOccurrences, 1u);
    EXPECT_EQ(SubScope(e.m_identifier), 3u);
    localSet.insert(e.m_identifier);
  }
  EXPECT_EQ(localSet.size(), 12u);

  ExpectMembers(Find(0x1005), 5, {{0x0101000E, kAnyFlag, 1}, {0x1004, kAnyFlag, kUnlimited}}, false);
  ExpectMembers(Find(0x129C), 0, {{0x0900027F, kAnyFlag, 1}}, true);
  EXPECT_EQ(Find(0x0900027F).GetTextFormatter(), &FormatByteStringText);
  ExpectMembers(Find(0x132B), 7, {{0x03000306, 1, 1}, {0x0B000308, 1, 1}, {0x0800030D, 1, 1}}, false);
  for (std::uint32_t id = 0x1001; id <= 0x1006; ++id) EXPECT_EQ(Find(id).GetScope(), 5u);
}

TEST_F(FieldTable, ListRunsFromLastStructureToFirstField) {
  const CFieldDescriptorNode* node = CFieldDictionary::GetFirst();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetDescriptor().GetIdentifier(), 0x132Bu);
  std::uint32_t count = 0;
  const CFieldDescriptorNode* last = nullptr;
  for (; node != nullptr; node = node->GetNext()) {
    last = node;
    ++count;
  }
  EXPECT_EQ(count, kFieldTableRowCount);
  EXPECT_EQ(last->GetDescriptor().GetIdentifier(), 0x01000000u);
}

}  // namespace
