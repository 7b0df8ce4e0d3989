/*
 * Checks a doubly linked list whose links sit inside the items, so that items are created by the
 * tests and merely threaded onto a list. Contents are compared by value through a helper that
 * walks the chain in both directions, which exposes a link updated on one side only. The cases
 * cover appending, inserting, unlinking, popping, swapping two lists and destroying a list that
 * still holds an item.
 */
#include "runtime/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using KivRT::CIntrusiveList;
using KivRT::CListLink;

struct CItem : CListLink {
  explicit CItem(int value) : m_value(value) {}
  int m_value;
};

std::vector<int> Values(const CIntrusiveList& list) {
  std::vector<int> values;
  for (CListLink* p = list.First(); p != nullptr; p = list.Next(p)) values.push_back(static_cast<CItem*>(p)->m_value);
  // The backward links must agree with the forward ones.
  std::vector<int> backwards;
  // The walk stops on reaching First() instead of expecting a null m_prev there. Each value goes
  // in at the front, so the result reads in forward order.
  for (CListLink* p = list.Last(); p != nullptr; p = p == list.First() ? nullptr : p->m_prev) {
    backwards.insert(backwards.begin(), static_cast<CItem*>(p)->m_value);
  }
  EXPECT_EQ(values, backwards);
  return values;
}

TEST(IntrusiveList, AppendKeepsOrderAndIgnoresLinkedNodes) {
  CIntrusiveList list;
  CIntrusiveList other;
  CItem a(1), b(2), c(3);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.First(), nullptr);
  list.Append(&a);
  list.Append(&b);
  other.Append(&c);
  list.Append(&c);  // already in `other`: left alone
  list.Append(&a);  // already here: left alone
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));
  EXPECT_EQ(Values(other), (std::vector<int>{3}));
  CIntrusiveList::Unlink(&a);
  EXPECT_FALSE(a.IsLinked());
  EXPECT_EQ(Values(list), (std::vector<int>{2}));
  // The first argument is the item already in a list, the second the one placed ahead of it: {2}
  // becomes {1, 2}.
  CIntrusiveList::InsertBefore(&b, &a);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2}));
  // The items were declared after the lists and so are destroyed before them; they are taken out
  // while both still exist.
  CIntrusiveList::Unlink(&a);
  CIntrusiveList::Unlink(&b);
  CIntrusiveList::Unlink(&c);
}

TEST(IntrusiveList, PopFrontEmptiesInOrder) {
  CIntrusiveList list;
  CItem a(1), b(2);
  list.Append(&a);
  list.Append(&b);
  EXPECT_EQ(list.PopFront(), &a);
  EXPECT_FALSE(a.IsLinked());
  EXPECT_EQ(list.PopFront(), &b);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
}

struct SwapCase {
  std::vector<int> left;
  std::vector<int> right;
};

class IntrusiveListSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(IntrusiveListSwap, ExchangesNodes) {
  const SwapCase& c = GetParam();
  // The vectors are filled before any item is linked, because a list keeps item addresses and a
  // growing vector would move them.
  std::vector<CItem> leftItems(c.left.begin(), c.left.end());
  std::vector<CItem> rightItems(c.right.begin(), c.right.end());
  CIntrusiveList left, right;
  for (CItem& item : leftItems) left.Append(&item);
  for (CItem& item : rightItems) right.Append(&item);
  left.Swap(&right);
  EXPECT_EQ(Values(left), c.right);
  EXPECT_EQ(Values(right), c.left);
  // Swapping with null or with itself must leave the contents as they are.
  left.Swap(nullptr);
  left.Swap(&left);
  EXPECT_EQ(Values(left), c.right);
  while (left.PopFront() != nullptr) {}
  while (right.PopFront() != nullptr) {}
}

// Either side, or both, may be empty, which covers the exchange where one head has no items to
// take over.
INSTANTIATE_TEST_SUITE_P(Cases, IntrusiveListSwap,
                         ::testing::Values(SwapCase{{}, {}}, SwapCase{{1}, {}}, SwapCase{{}, {2, 3}},
                                           SwapCase{{1, 2, 3}, {4, 5}}));

// Here the item outlives its list, so the list's destructor has to reset the item's links, or they
// would still lead to the dead head.
TEST(IntrusiveList, DestroyingTheHeadDetachesIt) {
  CItem a(1);
  {
    CIntrusiveList list;
    list.Append(&a);
  }
  // a's links now point at each other only through a itself.
  EXPECT_FALSE(a.IsLinked());
}

}  // namespace
