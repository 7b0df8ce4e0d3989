// CIntrusiveList: a circular doubly linked list through a sentinel head. Nodes
// carry their own links (derive from CListLink), so linking never allocates
// and a node can be unlinked in constant time from its pointer alone. The list
// takes no lock: its owner serialises access.
//
//   struct CItem : KivRT::CListLink { int m_value; };
//   KivRT::CIntrusiveList list;
//   list.Append(&item);
//   for (CListLink* p = list.First(); p != nullptr; p = list.Next(p)) ...
//   while (CListLink* p = list.PopFront()) delete static_cast<CItem*>(p);
//
// The constructors are constexpr, so a list (or an array of them) in static
// storage is usable before any dynamic initialiser has run.
#pragma once

namespace KivRT {

// The two links every node begins with. A node that is in no list points to
// itself both ways.
struct CListLink {
  constexpr CListLink() noexcept : m_next(this), m_prev(this) {}
  CListLink(const CListLink&) = delete;
  CListLink& operator=(const CListLink&) = delete;

  bool IsLinked() const noexcept { return m_next != this; }

  CListLink* m_next;
  CListLink* m_prev;
};

class CIntrusiveList {
 public:
  constexpr CIntrusiveList() noexcept = default;
  // Detaches the head; the nodes themselves belong to whoever allocated them.
  ~CIntrusiveList() { Unlink(&m_head); }
  CIntrusiveList(const CIntrusiveList&) = delete;
  CIntrusiveList& operator=(const CIntrusiveList&) = delete;

  // Makes the head point to itself, forgetting any nodes.
  void Init() noexcept { m_head.m_next = m_head.m_prev = &m_head; }

  bool IsEmpty() const noexcept { return m_head.m_next == &m_head; }

  // Null when the list is empty / after the last node.
  CListLink* First() const noexcept { return Node(m_head.m_next); }
  CListLink* Last() const noexcept { return Node(m_head.m_prev); }
  CListLink* Next(const CListLink* node) const noexcept { return Node(node->m_next); }

  // Links a free node in at the tail; a node already in a list is left alone.
  void Append(CListLink* node) noexcept { InsertBefore(&m_head, node); }

  // Links a free node in before position (a node of this list, or the head
  // through Append); a node already in a list is left alone.
  static void InsertBefore(CListLink* position, CListLink* node) noexcept {
    if (node->IsLinked()) return;
    node->m_next = position;
    node->m_prev = position->m_prev;
    position->m_prev->m_next = node;
    position->m_prev = node;
  }

  // Joins the node's neighbours and makes the node free.
  static void Unlink(CListLink* node) noexcept {
    node->m_prev->m_next = node->m_next;
    node->m_next->m_prev = node->m_prev;
    node->m_next = node->m_prev = node;
  }

  CListLink* PopFront() noexcept {
    CListLink* node = First();
    if (node != nullptr) Unlink(node);
    return node;
  }

  // Exchanges the nodes of both lists in constant time; null does nothing.
  void Swap(CIntrusiveList* other) noexcept {
    if (other == nullptr || other == this) return;
    CIntrusiveList temp;
    MoveNodes(temp.m_head, m_head);
    MoveNodes(m_head, other->m_head);
    MoveNodes(other->m_head, temp.m_head);
  }

 private:
  CListLink* Node(CListLink* link) const noexcept { return link == &m_head ? nullptr : link; }

  // Moves every node from the free or empty head `from` onto the empty head `to`.
  static void MoveNodes(CListLink& to, CListLink& from) noexcept {
    if (from.m_next == &from) {
      to.m_next = to.m_prev = &to;
      return;
    }
    to.m_next = from.m_next;
    to.m_prev = from.m_prev;
    to.m_next->m_prev = &to;
    to.m_prev->m_next = &to;
    from.m_next = from.m_prev = &from;
  }

  CListLink m_head;
};

}  // namespace KivRT
