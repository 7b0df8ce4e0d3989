// CClientDispatcher: the one process-wide table from the handles given to the
// host to client instances. It issues handles, registers instances, and hands
// callers counted references, so that an instance outlives its removal until
// the last running call lets go of it. The lock is held only for the table
// operation itself; no instance is ever destroyed under it.
#pragma once

#include <cstdint>

#include "client/client_instance.h"
#include "runtime/critical_section.h"
#include "runtime/hash_table.h"
#include "runtime/self_deleting.h"

namespace NQelClient {

using CClientReference = KivRT::TSelfDeletingPtr<CClientInstance>;

class CClientDispatcher {
 public:
  static constexpr std::size_t kBucketCount = 16;

  CClientDispatcher() noexcept;
  // Teardown at unload: destroys every instance no call still holds. Takes no
  // lock, since no call can be running then.
  ~CClientDispatcher();
  CClientDispatcher(const CClientDispatcher&) = delete;
  CClientDispatcher& operator=(const CClientDispatcher&) = delete;

  // 0 on failure. None of these sets a last-error value.
  [[nodiscard]] std::uint64_t IssueHandle() noexcept;
  [[nodiscard]] std::uint64_t CreateClient() noexcept;
  // The reference given must be empty, so that nothing is released under the lock.
  [[nodiscard]] bool FindClient(std::uint64_t handle, CClientReference* reference) noexcept;
  [[nodiscard]] bool AddClient(CClientInstance* instance) noexcept;
  [[nodiscard]] bool RemoveClient(std::uint64_t handle) noexcept;
  [[nodiscard]] bool FreeClient(std::uint64_t handle) noexcept;

 private:
  friend struct CClientDispatcherTestPeer;

  // Held for table operations only, never while a request runs; each
  // instance has a lock of its own, and the two are never held together.
  KivRT::CGuardedCriticalSection m_cs;
  KivRT::THashTable<std::uint64_t, CClientReference, kBucketCount> m_clients;  // guarded by m_cs
  std::uint64_t m_lastHandle = 0;                                              // guarded by m_cs
};

// The library's dispatcher, built at load (load_order.cpp).
CClientDispatcher& GetClientDispatcher() noexcept;

}  // namespace NQelClient
