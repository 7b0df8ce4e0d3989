// Access to the client classes' private state for tests only: the library
// declares these friends and never defines them.
#pragma once

#include <cstdint>

#include "client/client_instance.h"
#include "client/dispatcher.h"
#include "platform/os_sync.h"

namespace NQelClient {

struct CClientDispatcherTestPeer {
  static void SetLastHandle(CClientDispatcher& dispatcher, std::uint64_t value) { dispatcher.m_lastHandle = value; }
  static std::uint32_t Count(const CClientDispatcher& dispatcher) { return dispatcher.m_clients.GetCount(); }
  static bool IsBroken(const CClientDispatcher& dispatcher) { return dispatcher.m_cs.IsBroken(); }
  static KivRT::CGuardedCriticalSection& Lock(CClientDispatcher& dispatcher) { return dispatcher.m_cs; }
  static std::size_t BucketSize(const CClientDispatcher& dispatcher, std::size_t bucket) {
    std::size_t size = 0;
    const KivRT::CIntrusiveList& list = dispatcher.m_clients.GetBucket(bucket);
    for (KivRT::CListLink* p = list.First(); p != nullptr; p = list.Next(p)) ++size;
    return size;
  }
};

struct CClientInstanceTestPeer {
  static bool SetPhrase(CClientInstance& instance, const Os::WCHAR* text) {
    return instance.m_errorPhrase.Assign(text) != 0;
  }
  static bool HasPhrase(const CClientInstance& instance) { return !instance.m_errorPhrase.IsNull(); }
  static KivRT::CGuardedCriticalSection& Lock(CClientInstance& instance) { return instance.m_cs; }
  static bool IsCancelled(const CClientInstance& instance) {
    Os::HANDLE event = nullptr;
    if (!instance.m_cancelEvent.GetHandle(&event)) return false;
    return Os::WaitForSingleObject(event, 0) == Os::WAIT_OBJECT_0;
  }
};

}  // namespace NQelClient
