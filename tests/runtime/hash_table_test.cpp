/*
 * Drives a fixed-size chained hash table through insertion, lookup, erasure and clearing, and
 * checks its contents bucket by bucket. Most cases map 64-bit keys to ints in 16 buckets, and a
 * helper copies one bucket's chain into a vector so that order is compared as well as membership.
 * InsertNew hands back a slot inside the new node for the test to fill, while Find can yield the
 * position that Erase needs. Further cases make node allocation fail, store counted references as
 * values and supply a custom bucketing function.
 */
#include "runtime/hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/self_deleting.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using Table = KivRT::THashTable<std::uint64_t, int, 16>;

// The downcast relies on each link in a bucket being the base part of a CNode.
std::vector<std::uint64_t> Keys(const Table& table, std::size_t bucket) {
  std::vector<std::uint64_t> keys;
  const KivRT::CIntrusiveList& list = table.GetBucket(bucket);
  for (KivRT::CListLink* p = list.First(); p != nullptr; p = list.Next(p)) {
    keys.push_back(static_cast<Table::CNode*>(p)->m_key);
  }
  return keys;
}

TEST(HashTable, BucketsByLowBitsInInsertionOrder) {
  Table table;
  // Modulo 16 the keys 1, 17, 33 and 0x100000001 all leave 1, so they share a bucket, while 2
  // stands alone.
  for (std::uint64_t key : {1ull, 17ull, 2ull, 0x100000001ull, 33ull}) {
    int* slot = nullptr;
    ASSERT_TRUE(table.InsertNew(key, &slot)) << key;
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, 0);
    *slot = static_cast<int>(key & 0xFF);
  }
  EXPECT_EQ(table.GetCount(), 5u);
  EXPECT_EQ(Keys(table, 1), (std::vector<std::uint64_t>{1, 17, 0x100000001ull, 33}));
  EXPECT_EQ(Keys(table, 2), (std::vector<std::uint64_t>{2}));

  // Both halves of a 64-bit key count.
  int* value = nullptr;
  Table::CPosition where;
  ASSERT_TRUE(table.Find(0x100000001ull, &value, &where));
  EXPECT_EQ(*value, 1);
  EXPECT_EQ(where.bucket, 1u);
  // This key has the same low 32 bits and the same bucket as a stored one, so a comparison cut to
  // 32 bits would wrongly find it.
  EXPECT_FALSE(table.Find(0x200000001ull));
  EXPECT_TRUE(table.Find(17));
}

TEST(HashTable, DuplicateKeyChangesNothing) {
  Table table;
  int* slot = nullptr;
  ASSERT_TRUE(table.InsertNew(5, &slot));
  *slot = 42;
  int* again = nullptr;
  EXPECT_FALSE(table.InsertNew(5, &again));
  // A refused insert must not write the output, so the null set beforehand is still there.
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(table.GetCount(), 1u);
  ASSERT_TRUE(table.Find(5, &slot));
  EXPECT_EQ(*slot, 42);
}

TEST(HashTable, NodeAllocationFailure) {
  Table table;
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::ObjectAlloc, 8));
  EXPECT_FALSE(table.InsertNew(3));
  EXPECT_EQ(table.GetCount(), 0u);
  EXPECT_FALSE(table.Find(3));
}

TEST(HashTable, EraseAndClear) {
  Table table;
  // Bucket 1 receives 1, 17 and 33, so erasing 17 takes a node from the middle and its neighbours
  // have to be joined.
  for (std::uint64_t key = 1; key <= 40; ++key) ASSERT_TRUE(table.InsertNew(key));
  Table::CPosition where;
  ASSERT_TRUE(table.Find(17, nullptr, &where));
  table.Erase(where);
  EXPECT_FALSE(table.Find(17));
  EXPECT_EQ(Keys(table, 1), (std::vector<std::uint64_t>{1, 33}));
  EXPECT_EQ(table.GetCount(), 39u);
  table.Clear();
  EXPECT_EQ(table.GetCount(), 0u);
  for (std::size_t b = 0; b < Table::GetBucketCount(); ++b) EXPECT_TRUE(table.GetBucket(b).IsEmpty());
  EXPECT_TRUE(table.InsertNew(17));
}

// Values that are counted references are released when their node goes.
class CCounted : public KivRT::CSelfDeletingObject {
 public:
  explicit CCounted(std::vector<int>* log, int id) : m_log(log), m_id(id) {}
  ~CCounted() override { m_log->push_back(m_id); }

 private:
  std::vector<int>* m_log;
  int m_id;
};

TEST(HashTable, ClearReleasesValuesBucketByBucket) {
  std::vector<int> destroyed;
  {
    KivRT::THashTable<std::uint64_t, KivRT::TSelfDeletingPtr<CCounted>, 16> table;
    // 18 and 2 fall in bucket 2, 1 and 17 in bucket 1. Clear visits buckets in ascending order and
    // each chain from its front, hence 1, 17, 18, 2.
    for (int key : {18, 2, 1, 17}) {
      KivRT::TSelfDeletingPtr<CCounted>* slot = nullptr;
      ASSERT_TRUE(table.InsertNew(static_cast<std::uint64_t>(key), &slot));
      slot->Assign(new (std::nothrow) CCounted(&destroyed, key));
    }
    table.Clear();
    EXPECT_EQ(destroyed, (std::vector<int>{1, 17, 18, 2}));
  }
  // The table's destructor has run by now, and it must not release again what Clear already
  // released.
  EXPECT_EQ(destroyed.size(), 4u);
}

// A key made of two numbers whose bucket comes from the first alone.
struct CPairKey {
  std::uint32_t value;
  std::uint32_t tag;
  bool operator==(const CPairKey& other) const { return value == other.value && tag == other.tag; }
};
struct CPairTraits {
  static std::uint64_t Bucketing(const CPairKey& key) { return key.value; }
};

TEST(HashTable, CompositeKeys) {
  KivRT::THashTable<CPairKey, int, 10240, CPairTraits> table;
  ASSERT_TRUE(table.InsertNew({7, 1}));
  ASSERT_TRUE(table.InsertNew({7, 2}));
  // 10247 is 10240 + 7, so it lands in bucket 7 beside the two keys whose value is 7.
  ASSERT_TRUE(table.InsertNew({10247, 1}));
  EXPECT_EQ(table.BucketOf({7, 9}), 7u);
  EXPECT_EQ(table.BucketOf({10247, 1}), 7u);
  EXPECT_TRUE(table.Find({7, 2}));
  EXPECT_FALSE(table.Find({7, 3}));
}

}  // namespace
