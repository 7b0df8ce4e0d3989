#include "client/client_instance.h"

#include <cstring>

namespace NQelClient {

using KivRT::CCriticalSectionLock;

// A failure of the lock or the event is not reported here: a broken lock makes
// Init fail, so such an instance never gets a handle; a missing event makes
// Shutdown fail and every request fail at its first wait.
CClientInstance::CClientInstance(std::uint64_t handle) noexcept
    : m_cs("QELClient!CClientInstance::m_cs"), m_handle(handle), m_cancelEvent(Os::TRUE_, Os::FALSE_, nullptr) {}

// Members go in reverse order: phrase, event, lock. Each keeps the last-error value.
CClientInstance::~CClientInstance() = default;

bool CClientInstance::Init() noexcept {
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return false;
  if (m_initialized != 0) return false;
  m_initialized = 1;
  return true;
}

bool CClientInstance::Shutdown() noexcept {
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return false;
  if (m_initialized == 0) return false;
  return m_cancelEvent.Set() != 0;
}

int CClientInstance::GetServerErrorPhrase(Os::WCHAR* buffer, std::uint32_t* size) noexcept {
  if (size == nullptr) return 0;
  CCriticalSectionLock lock;
  if (!lock.Acquire(&m_cs)) return 0;
  if (m_errorPhrase.IsNull()) {
    *size = 0;
    return 1;
  }
  const std::uint32_t needed = (m_errorPhrase.GetLength() + 1) * static_cast<std::uint32_t>(sizeof(Os::WCHAR));
  if (buffer == nullptr) {
    *size = needed;
    return 1;
  }
  if (*size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, m_errorPhrase.GetString(), needed);
  *size = needed;
  return 1;
}

}  // namespace NQelClient
