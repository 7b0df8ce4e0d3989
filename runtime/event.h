// CEvent: one owned event object, with the reset mode it was asked for, so
// that a user can tell whether the event fits a new request.
#pragma once

#include "platform/os_sync.h"

namespace KivRT {

class CEvent {
 public:
  // An auto-reset, non-signalled, unnamed event.
  CEvent() noexcept;
  CEvent(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept;
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Zero when a handle is already held. Otherwise nonzero, also when the
  // creation failed: callers check IsCreated or GetHandle.
  [[nodiscard]] int Create(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept;
  [[nodiscard]] int Recreate(Os::BOOL manualReset, Os::BOOL initialState, const Os::WCHAR* name) noexcept;
  // Keeps the last-error value, so that it can run on error paths.
  void Close() noexcept;

  [[nodiscard]] int Set() noexcept;
  void Reset() noexcept;
  [[nodiscard]] int GetHandle(Os::HANDLE* handle) const noexcept;
  bool IsCreated() const noexcept { return m_handle != nullptr; }
  Os::BOOL GetManualReset() const noexcept;
  void Swap(CEvent* other) noexcept;

 private:
  mutable volatile Os::LONG m_manualReset = 0;
  Os::HANDLE m_handle = nullptr;
};

}  // namespace KivRT
