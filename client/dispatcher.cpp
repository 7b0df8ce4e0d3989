#include "client/dispatcher.h"

#include <new>

namespace NQelClient {

using KivRT::CCriticalSectionLock;

CClientDispatcher::CClientDispatcher() noexcept : m_cs("CClientDispatcher::m_cs") {}

CClientDispatcher::~CClientDispatcher() {
  m_clients.Clear();
  m_cs.Destroy();
}

std::uint64_t CClientDispatcher::IssueHandle() noexcept {
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return 0;
  // 0 means failure, so the counter skips it when it comes round.
  if (++m_lastHandle == 0) ++m_lastHandle;
  return m_lastHandle;
}

std::uint64_t CClientDispatcher::CreateClient() noexcept {
  const std::uint64_t handle = IssueHandle();
  if (handle == 0) return 0;
  // On failure the handle stays used up.
  CClientInstance* instance = new (std::nothrow) CClientInstance(handle);
  if (instance == nullptr) return 0;
  // Our own reference keeps every step that takes the lock from destroying
  // the instance; on failure it is the only one, and the instance goes here.
  CClientReference local;
  local.Assign(instance);
  if (!instance->Init()) return 0;
  return AddClient(instance) ? instance->GetHandle() : 0;
}

bool CClientDispatcher::AddClient(CClientInstance* instance) noexcept {
  if (instance == nullptr) return false;
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return false;
  CClientReference* slot = nullptr;
  if (!m_clients.InsertNew(instance->GetHandle(), &slot)) return false;
  slot->Assign(instance);
  return true;
}

bool CClientDispatcher::FindClient(std::uint64_t handle, CClientReference* reference) noexcept {
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return false;
  CClientReference* slot = nullptr;
  if (!m_clients.Find(handle, &slot)) return false;
  if (reference != nullptr) reference->Assign(*slot);
  return true;
}

bool CClientDispatcher::RemoveClient(std::uint64_t handle) noexcept {
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return false;
  decltype(m_clients)::CPosition position;
  if (!m_clients.Find(handle, nullptr, &position)) return false;
  m_clients.Erase(position);
  return true;
}

bool CClientDispatcher::FreeClient(std::uint64_t handle) noexcept {
  // Dropped last, outside the lock: the instance dies with it unless a
  // running call still holds the instance.
  CClientReference held;
  if (!FindClient(handle, &held)) return false;
  // Another thread may have removed the handle between the two steps; then
  // exactly one of the two callers succeeds.
  return RemoveClient(handle);
}

}  // namespace NQelClient
