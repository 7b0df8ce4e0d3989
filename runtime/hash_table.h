// THashTable: a fixed array of CIntrusiveList buckets holding one node per
// key. The bucket is the key modulo the bucket count; within a bucket nodes
// stand in insertion order. The table takes no lock: its owner serialises
// access. Nodes come from the non-throwing object allocator.
//
//   KivRT::THashTable<std::uint64_t, TSelfDeletingPtr<CThing>, 16> table;
//   TSelfDeletingPtr<CThing>* slot;
//   if (table.InsertNew(key, &slot)) slot->Assign(thing);   // false: present or no memory
//   THashTable<...>::CPosition where;
//   if (table.Find(key, nullptr, &where)) table.Erase(where);
//
// A key type that is not an integer supplies KeyTraits with
// `static std::uint64_t Bucketing(const Key&)`; keys match by operator==.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "runtime/heap_object.h"
#include "runtime/intrusive_list.h"

namespace KivRT {

template <class Key>
struct THashKeyTraits {
  static constexpr std::uint64_t Bucketing(const Key& key) noexcept { return static_cast<std::uint64_t>(key); }
};

template <class Key, class Value, std::size_t BucketCount, class KeyTraits = THashKeyTraits<Key>>
class THashTable {
  static_assert(BucketCount > 0, "a table needs buckets");

 public:
  // The links, then the key, then the value.
  struct CNode : CListLink, CHeapObject {
    explicit CNode(const Key& key) noexcept : m_key(key) {}
    Key m_key;
    Value m_value{};
  };

  struct CPosition {
    std::size_t bucket = 0;
    CNode* node = nullptr;
  };

  constexpr THashTable() noexcept = default;
  ~THashTable() { Clear(); }
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;

  static constexpr std::size_t GetBucketCount() noexcept { return BucketCount; }
  static std::size_t BucketOf(const Key& key) noexcept {
    return static_cast<std::size_t>(KeyTraits::Bucketing(key) % BucketCount);
  }

  std::uint32_t GetCount() const noexcept { return m_count; }
  const CIntrusiveList& GetBucket(std::size_t index) const noexcept { return m_buckets[index]; }

  // Either output may be null.
  bool Find(const Key& key, Value** valueSlot = nullptr, CPosition* position = nullptr) noexcept {
    const std::size_t bucket = BucketOf(key);
    const CIntrusiveList& list = m_buckets[bucket];
    for (CListLink* link = list.First(); link != nullptr; link = list.Next(link)) {
      CNode* node = static_cast<CNode*>(link);
      if (node->m_key == key) {
        if (valueSlot != nullptr) *valueSlot = &node->m_value;
        if (position != nullptr) *position = CPosition{bucket, node};
        return true;
      }
    }
    return false;
  }

  // Fails, changing nothing, when the key is present or no node can be had.
  // The slot it gives holds a default-constructed value.
  [[nodiscard]] bool InsertNew(const Key& key, Value** valueSlot = nullptr) noexcept {
    if (Find(key)) return false;
    CNode* node = new (std::nothrow) CNode(key);
    if (node == nullptr) return false;
    m_buckets[BucketOf(key)].Append(node);
    ++m_count;
    if (valueSlot != nullptr) *valueSlot = &node->m_value;
    return true;
  }

  // The position must come from Find on this table with no change since.
  void Erase(const CPosition& position) noexcept {
    if (position.node == nullptr) return;
    CIntrusiveList::Unlink(position.node);
    delete position.node;
    --m_count;
  }

  // Buckets in index order, each emptied from the front.
  void Clear() noexcept {
    for (CIntrusiveList& list : m_buckets) {
      while (CListLink* link = list.PopFront()) delete static_cast<CNode*>(link);
    }
    m_count = 0;
  }

 private:
  CIntrusiveList m_buckets[BucketCount];
  std::uint32_t m_count = 0;
};

}  // namespace KivRT
