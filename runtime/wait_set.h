// CWaitSet: sleeps until one of up to 64 wait items is ready or a time limit
// passes. Items carry caller-chosen identifiers; the set keeps them sorted so
// that, of several ready at once, the smallest identifier is reported.
#pragma once

#include <cstdint>

#include "platform/os_sync.h"
#include "runtime/event.h"
#include "runtime/intrusive_list.h"
#include "runtime/self_deleting.h"
#include "runtime/socket_container.h"

namespace KivRT {

class CWaitItemBase : public CSelfDeletingObject {
 public:
  enum : std::uint32_t { kSocket = 1, kHandle = 2 };

  CWaitItemBase(std::uint32_t kind, std::uint32_t identifier) noexcept : m_kind(kind), m_identifier(identifier) {}

  [[nodiscard]] virtual bool PrepareWait() noexcept { return true; }
  // The wait-again flag is set when a signalled item turns out not to be ready.
  [[nodiscard]] virtual bool OnWaitResult(bool signalled, int* waitAgain) noexcept { return true; }
  virtual Os::HANDLE GetHandle() const noexcept = 0;

  std::uint32_t GetKind() const noexcept { return m_kind; }
  std::uint32_t GetIdentifier() const noexcept { return m_identifier; }

 private:
  std::uint32_t m_kind;
  std::uint32_t m_identifier;
};

// Waits for network events of a socket container; does not own it.
class CWaitItemSocket : public CWaitItemBase {
 public:
  CWaitItemSocket(TSocket<CSocketContainer>* socket, std::uint32_t identifier) noexcept
      : CWaitItemBase(kSocket, identifier), m_socket(socket) {}

  [[nodiscard]] bool PrepareWait() noexcept override;
  [[nodiscard]] bool OnWaitResult(bool signalled, int* waitAgain) noexcept override;
  Os::HANDLE GetHandle() const noexcept override;

 private:
  TSocket<CSocketContainer>* m_socket;
};

// Waits for any kernel handle; never closes it.
class CWaitItemHandle : public CWaitItemBase {
 public:
  CWaitItemHandle(Os::HANDLE handle, std::uint32_t identifier) noexcept
      : CWaitItemBase(kHandle, identifier), m_handle(handle) {}

  Os::HANDLE GetHandle() const noexcept override { return m_handle; }

 private:
  Os::HANDLE m_handle;
};

class CWaitSet {
 public:
  CWaitSet() noexcept;
  ~CWaitSet();
  CWaitSet(const CWaitSet&) = delete;
  CWaitSet& operator=(const CWaitSet&) = delete;

  // Identifier 258 is refused: it is what Wait reports for an expired limit.
  [[nodiscard]] bool AddSocket(TSocket<CSocketContainer>* socket, std::uint32_t identifier) noexcept;
  [[nodiscard]] bool AddEvent(const CEvent* event, std::uint32_t identifier) noexcept;
  [[nodiscard]] bool AddHandle(Os::HANDLE handle, std::uint32_t identifier) noexcept;
  [[nodiscard]] bool AddItem(CWaitItemBase* item) noexcept;
  // Lets every item go; the set is empty and usable again.
  void Clear() noexcept;

  // True with the ready item's identifier, or with 258 when a finite limit
  // passed; false on failure (output 258, last error from the failing call).
  [[nodiscard]] bool Wait(std::uint32_t* identifier, Os::DWORD milliseconds) noexcept;

  std::uint32_t GetItemCount() const noexcept { return m_itemCount; }
  std::uint32_t GetHandleCount() const noexcept { return m_handleCount; }
  // The item of a handle slot, in wait order; null past the count.
  const CWaitItemBase* GetItemAt(std::uint32_t index) const noexcept;

 private:
  struct CNode : CListLink, CHeapObject {
    TSelfDeletingPtr<CWaitItemBase> m_item;
  };

  [[nodiscard]] bool AddNew(CWaitItemBase* item) noexcept;
  static void Sort(CListLink* before, CListLink* after) noexcept;
  [[nodiscard]] bool RebuildArrays() noexcept;
  void ReleaseArrays() noexcept;

  CIntrusiveList m_items;
  std::uint32_t m_itemCount = 0;
  Os::HANDLE m_handles[Os::MAXIMUM_WAIT_OBJECTS] = {};
  TSelfDeletingPtr<CWaitItemBase> m_references[Os::MAXIMUM_WAIT_OBJECTS];
  std::uint32_t m_handleCount = 0;
};

}  // namespace KivRT
