#include "runtime/event.h"

#include "runtime/last_error.h"

namespace KivRT {

// A failed creation leaves no handle, which IsCreated and every use report.
CEvent::CEvent() noexcept { static_cast<void>(Create(Os::FALSE_, Os::FALSE_, nullptr)); }

CEvent::CEvent(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept {
  static_cast<void>(Create(manualReset, initialState, name));
}

CEvent::~CEvent() { Close(); }

int CEvent::Create(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept {
  if (m_handle != nullptr) return 0;
  m_handle = Os::CreateEventW(nullptr, manualReset, initialState, name);
  Os::Interlocked::Exchange(&m_manualReset, manualReset);
  return 1;
}

int CEvent::Recreate(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept {
  Close();
  return Create(manualReset, initialState, name);
}

void CEvent::Close() noexcept {
  if (m_handle == nullptr) return;
  CPreserveLastError keep;
  Os::CloseHandle(m_handle);
  m_handle = nullptr;
}

int CEvent::Set() noexcept { return m_handle != nullptr && Os::SetEvent(m_handle) ? 1 : 0; }

void CEvent::Reset() noexcept {
  if (m_handle != nullptr) Os::ResetEvent(m_handle);
}

int CEvent::GetHandle(Os::HANDLE* handle) const noexcept {
  if (m_handle == nullptr) return 0;
  if (handle == nullptr) {
    Os::SetLastError(Os::ERROR_INTERNAL_ERROR);
    return 0;
  }
  *handle = m_handle;
  return 1;
}

Os::BOOL CEvent::GetManualReset() const noexcept { return Os::Interlocked::Read(&m_manualReset); }

void CEvent::Swap(CEvent* other) noexcept {
  if (other == nullptr || other == this) return;
  const Os::LONG manualReset = Os::Interlocked::Exchange(&m_manualReset, Os::Interlocked::Read(&other->m_manualReset));
  Os::Interlocked::Exchange(&other->m_manualReset, manualReset);
  Os::HANDLE handle = m_handle;
  m_handle = other->m_handle;
  other->m_handle = handle;
}

}  // namespace KivRT
