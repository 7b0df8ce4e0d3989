#include "dictionary/field_dictionary.h"

#include <new>

#include "dictionary/field_table.h"
#include "runtime/hash_table.h"

namespace KivRT {
namespace {

constexpr std::size_t kIndexBuckets = 10240;

// A value name is keyed by the value and its enumeration's tag; the bucket
// follows the value alone.
struct CValueNameKey {
  std::uint32_t m_value;
  std::uint32_t m_tag;
  bool operator==(const CValueNameKey& other) const noexcept {
    return m_value == other.m_value && m_tag == other.m_tag;
  }
};

struct CValueNameKeyTraits {
  static constexpr std::uint64_t Bucketing(const CValueNameKey& key) noexcept { return key.m_value; }
};

using CDescriptorIndex = THashTable<std::uint32_t, const CFieldDescriptor*, kIndexBuckets>;
using CValueNameIndex = THashTable<CValueNameKey, const Os::WCHAR*, kIndexBuckets, CValueNameKeyTraits>;

// Raw static storage, constant-initialised: the first reference is taken
// during another translation unit's dynamic initialisation, and the indexes
// are built and destroyed by the reference count, not by static constructors
// and exit handlers whose order against the rest of the library is not ours.
template <class T>
class TIndexStorage {
 public:
  void Build() noexcept { m_built = new (m_bytes) T(); }
  void Destroy() noexcept {
    if (m_built == nullptr) return;
    m_built->Clear();
    m_built->~T();
    m_built = nullptr;
  }
  T* Get() const noexcept { return m_built; }

 private:
  alignas(T) unsigned char m_bytes[sizeof(T)];
  T* m_built;
};

struct CDictionaryState {
  std::int32_t m_references;
  CFieldDescriptorNode* m_head;
  bool m_nodesBuilt;
  TIndexStorage<CDescriptorIndex> m_descriptors;
  TIndexStorage<CValueNameIndex> m_valueNames;
};

CDictionaryState g_dictionary;
CFieldDescriptorNode g_nodes[kFieldTableRowCount];

const Os::WCHAR kEmptyText[1] = {0};

void BuildNodes() noexcept {
  if (g_dictionary.m_nodesBuilt) return;
  g_dictionary.m_nodesBuilt = true;
  const CFieldTableRow* rows = GetFieldTableRows();
  for (std::uint32_t i = 0; i < kFieldTableRowCount; ++i) {
    const CFieldTableRow& row = rows[i];
    if (row.m_kind == kFieldKindStructure) {
      new (&g_nodes[i]) CFieldDescriptorNode(&g_dictionary.m_head, row.m_identifier, row.m_scope, kEmptyText,
                                             kEmptyText, row.m_members, row.m_memberCount);
    } else {
      new (&g_nodes[i]) CFieldDescriptorNode(&g_dictionary.m_head, row.m_kind, row.m_identifier, row.m_typeCode,
                                             row.m_scope, kEmptyText, kEmptyText, row.m_lineFormatter,
                                             row.m_textFormatter);
    }
  }
}

}  // namespace

void CFieldDictionary::AddRef() noexcept {
  const std::int32_t previous = g_dictionary.m_references++;
  if (previous != 0) return;
  g_dictionary.m_descriptors.Build();
  g_dictionary.m_valueNames.Build();
  // Loading goes on without the rows that could not be indexed; their lookups
  // find nothing.
  static_cast<void>(RegisterAll());
}

void CFieldDictionary::Release() noexcept {
  if (--g_dictionary.m_references != 0) return;
  g_dictionary.m_valueNames.Destroy();
  g_dictionary.m_descriptors.Destroy();
}

bool CFieldDictionary::RegisterAll() noexcept {
  BuildNodes();
  CDescriptorIndex* index = g_dictionary.m_descriptors.Get();
  if (index == nullptr) return false;
  for (const CFieldDescriptorNode* node = g_dictionary.m_head; node != nullptr; node = node->GetNext()) {
    const CFieldDescriptor* descriptor = &node->GetDescriptor();
    const CFieldDescriptor** slot = nullptr;
    if (!index->InsertNew(descriptor->GetIdentifier(), &slot)) return false;
    *slot = descriptor;
  }
  return true;
}

const CFieldDescriptorNode* CFieldDictionary::GetFirst() noexcept { return g_dictionary.m_head; }

const CFieldDescriptor* CFieldDictionary::FindDescriptor(std::uint32_t identifier) noexcept {
  CDescriptorIndex* index = g_dictionary.m_descriptors.Get();
  const CFieldDescriptor** slot = nullptr;
  if (index == nullptr || !index->Find(identifier, &slot)) return nullptr;
  return *slot;
}

const Os::WCHAR* CFieldDictionary::FindValueName(std::uint32_t value, std::uint32_t tag) noexcept {
  CValueNameIndex* index = g_dictionary.m_valueNames.Get();
  const Os::WCHAR** slot = nullptr;
  if (index == nullptr || !index->Find(CValueNameKey{value, tag}, &slot)) return nullptr;
  return *slot;
}

std::int32_t CFieldDictionary::GetReferenceCount() noexcept { return g_dictionary.m_references; }

std::uint32_t CFieldDictionary::GetDescriptorIndexCount() noexcept {
  const CDescriptorIndex* index = g_dictionary.m_descriptors.Get();
  return index != nullptr ? index->GetCount() : 0;
}

std::uint32_t CFieldDictionary::GetValueNameIndexCount() noexcept {
  const CValueNameIndex* index = g_dictionary.m_valueNames.Get();
  return index != nullptr ? index->GetCount() : 0;
}

}  // namespace KivRT
