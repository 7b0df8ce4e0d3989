#include "runtime/wait_set.h"

#include <new>

#include "runtime/deadline.h"

namespace KivRT {
namespace {

// Exchanges the places of two nodes of one list, neighbours or not.
void ExchangePlaces(CListLink* a, CListLink* b) noexcept {
  if (a == b) return;
  if (a->m_next == b) {
    CIntrusiveList::Unlink(b);
    CIntrusiveList::InsertBefore(a, b);
    return;
  }
  if (b->m_next == a) {
    CIntrusiveList::Unlink(a);
    CIntrusiveList::InsertBefore(b, a);
    return;
  }
  CListLink* afterA = a->m_next;
  CListLink* afterB = b->m_next;
  CIntrusiveList::Unlink(a);
  CIntrusiveList::Unlink(b);
  CIntrusiveList::InsertBefore(afterB, a);
  CIntrusiveList::InsertBefore(afterA, b);
}

}  // namespace

bool CWaitItemSocket::PrepareWait() noexcept { return m_socket != nullptr && m_socket->PrepareWait(); }

bool CWaitItemSocket::OnWaitResult(bool signalled, int* waitAgain) noexcept {
  if (!signalled) return true;
  if (m_socket == nullptr || waitAgain == nullptr) return false;
  if (!m_socket->FetchNetworkEvents()) *waitAgain = 1;  // the event fired without a network event
  return true;
}

Os::HANDLE CWaitItemSocket::GetHandle() const noexcept {
  return m_socket != nullptr ? m_socket->GetEventHandle() : nullptr;
}

CWaitSet::CWaitSet() noexcept = default;

CWaitSet::~CWaitSet() { Clear(); }

void CWaitSet::Clear() noexcept {
  ReleaseArrays();
  while (CListLink* link = m_items.PopFront()) {
    CNode* node = static_cast<CNode*>(link);
    node->m_item.Release();
    delete node;
  }
  m_items.Init();
  m_itemCount = 0;
}

bool CWaitSet::AddSocket(TSocket<CSocketContainer>* socket, std::uint32_t identifier) noexcept {
  if (socket == nullptr || !socket->IsValid() || socket->GetSelectedEvents() == 0 || identifier == Os::WAIT_TIMEOUT) {
    return false;
  }
  return AddNew(new (std::nothrow) CWaitItemSocket(socket, identifier));
}

bool CWaitSet::AddEvent(const CEvent* event, std::uint32_t identifier) noexcept {
  Os::HANDLE handle = nullptr;
  if (event == nullptr || !event->GetHandle(&handle) || identifier == Os::WAIT_TIMEOUT) return false;
  return AddHandle(handle, identifier);
}

bool CWaitSet::AddHandle(Os::HANDLE handle, std::uint32_t identifier) noexcept {
  if (handle == nullptr || handle == Os::INVALID_HANDLE_VALUE || identifier == Os::WAIT_TIMEOUT) return false;
  return AddNew(new (std::nothrow) CWaitItemHandle(handle, identifier));
}

// Holds a new item by a temporary reference, so that it is deleted when the
// set does not take it.
bool CWaitSet::AddNew(CWaitItemBase* item) noexcept {
  if (item == nullptr) {
    Os::SetLastError(Os::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  TSelfDeletingPtr<CWaitItemBase> temporary;
  temporary.Assign(item);
  return AddItem(item);
}

bool CWaitSet::AddItem(CWaitItemBase* item) noexcept {
  if (item == nullptr || m_itemCount >= Os::MAXIMUM_WAIT_OBJECTS) return false;
  CNode* node = new (std::nothrow) CNode;
  if (node == nullptr) {
    Os::SetLastError(Os::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  node->m_item.Assign(item);
  m_items.Append(node);
  ++m_itemCount;
  CListLink* head = m_items.First()->m_prev;  // the list's own head bounds both ends
  Sort(head, head);
  return RebuildArrays();
}

// The items stay in identifier order because a tie goes to the smallest one
// (a ready socket is read before a cancel is seen); they are list nodes, so
// they are sorted in place as a list.
// In-place quicksort of the nodes strictly between two boundary nodes (the
// head counts as a boundary on both ends). The last node is the pivot; the
// scan runs from the front, a node on the wrong side changes places with the
// pivot, and the scan then turns and runs from the other end.
void CWaitSet::Sort(CListLink* before, CListLink* after) noexcept {
  CListLink* first = before->m_next;
  CListLink* pivot = after->m_prev;
  if (first == after || first == pivot) return;  // fewer than two nodes
  auto key = [](const CListLink* link) { return static_cast<const CNode*>(link)->m_item->GetIdentifier(); };
  const std::uint32_t pivotKey = key(pivot);
  CListLink* front = first;
  CListLink* back = nullptr;
  bool forward = true;
  for (;;) {
    if (forward) {
      while (front != pivot && key(front) <= pivotKey) front = front->m_next;
      if (front == pivot) break;
      CListLink* moved = front;
      ExchangePlaces(moved, pivot);
      back = moved->m_prev;
    } else {
      while (back != pivot && key(back) >= pivotKey) back = back->m_prev;
      if (back == pivot) break;
      CListLink* moved = back;
      ExchangePlaces(moved, pivot);
      front = moved->m_next;
    }
    forward = !forward;
  }
  Sort(before, pivot);
  Sort(pivot, after);
}

// Only the slots in use hold anything.
void CWaitSet::ReleaseArrays() noexcept {
  for (std::uint32_t i = 0; i < m_handleCount; ++i) {
    m_references[i].Release();
    m_handles[i] = nullptr;
  }
  m_handleCount = 0;
}

bool CWaitSet::RebuildArrays() noexcept {
  ReleaseArrays();
  for (CListLink* link = m_items.First(); link != nullptr; link = m_items.Next(link)) {
    if (m_handleCount >= Os::MAXIMUM_WAIT_OBJECTS) return false;
    CWaitItemBase* item = static_cast<CNode*>(link)->m_item.Get();
    m_references[m_handleCount].Assign(item);
    m_handles[m_handleCount] = item->GetHandle();
    ++m_handleCount;
  }
  return true;
}

const CWaitItemBase* CWaitSet::GetItemAt(std::uint32_t index) const noexcept {
  return index < m_handleCount ? m_references[index].Get() : nullptr;
}

bool CWaitSet::Wait(std::uint32_t* identifier, Os::DWORD milliseconds) noexcept {
  if (identifier == nullptr) {
    Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
    return false;
  }
  *identifier = Os::WAIT_TIMEOUT;
  const CDeadline deadline(milliseconds, milliseconds != Os::INFINITE);
  // The deadline has only just started: the first sleep takes the whole limit
  // without reading the clock again.
  bool first = true;
  for (;;) {
    for (CListLink* link = m_items.First(); link != nullptr; link = m_items.Next(link)) {
      if (!static_cast<CNode*>(link)->m_item->PrepareWait()) return false;
    }
    if (m_handleCount == 0) return false;
    const Os::DWORD limit = first ? milliseconds : deadline.GetRemaining(Os::INFINITE);
    first = false;
    const Os::DWORD result = Os::WaitForMultipleObjects(m_handleCount, m_handles, Os::FALSE_, limit);
    if (result == Os::WAIT_FAILED) return false;
    // Anything else, WAIT_ABANDONED_0 + i of an abandoned mutex included, is a failure.
    if (result >= m_handleCount && result != Os::WAIT_TIMEOUT) return false;
    bool waitAgain = false;
    CWaitItemBase* candidate = nullptr;
    for (std::uint32_t i = 0; i < m_handleCount; ++i) {
      CWaitItemBase* item = m_references[i].Get();
      if (item == nullptr) return false;
      int again = 0;
      const bool signalled = i == result;
      if (!item->OnWaitResult(signalled, &again)) return false;
      if (signalled) {
        candidate = item;
        waitAgain = again != 0;
      }
    }
    if (waitAgain) continue;  // the rest of the same deadline
    if (result == Os::WAIT_TIMEOUT) {
      if (milliseconds != Os::INFINITE) return true;
      continue;
    }
    *identifier = candidate->GetIdentifier();
    return true;
  }
}

}  // namespace KivRT
