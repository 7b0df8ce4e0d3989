#include "runtime/critical_section.h"

#include "runtime/last_error.h"

namespace KivRT {

CGuardedCriticalSection::CGuardedCriticalSection(const char*) noexcept
    : m_firstTag(kFirstTag), m_secondTag(kSecondTag), m_section{}, m_initialized(0), m_broken(0) {
  Os::Interlocked::Exchange(&m_initialized, 0);
  Os::Interlocked::Exchange(&m_broken, 1);
  // A failure stays unreported: the record stays broken and the owner finds
  // out at its first acquisition.
  static_cast<void>(Initialize());
}

bool CGuardedCriticalSection::Initialize() noexcept {
  if (Os::Interlocked::CompareExchange(&m_initialized, 1, 0) != 0) return true;
  Os::Interlocked::Exchange(&m_broken, 0);
  // The platform runs the call inside its fault guard.
  if (Os::InitializeCriticalSectionAndSpinCount(&m_section, kSpinCount)) return true;
  Os::Interlocked::Exchange(&m_broken, 1);
  // Never initialised, so destruction must not delete it.
  Os::Interlocked::Exchange(&m_initialized, 0);
  return false;
}

bool CGuardedCriticalSection::Enter() noexcept { return Os::EnterCriticalSection(&m_section) != 0; }

bool CGuardedCriticalSection::Leave() noexcept { return Os::LeaveCriticalSection(&m_section) != 0; }

void CGuardedCriticalSection::Destroy() noexcept {
  CPreserveLastError keep;
  if (Os::Interlocked::Read(&m_initialized) != 0) {
    Os::DeleteCriticalSection(&m_section);
    Os::Interlocked::Exchange(&m_initialized, 0);
    Os::Interlocked::Exchange(&m_broken, 1);
  }
}

bool CCriticalSectionLock::Acquire(CGuardedCriticalSection* section) noexcept {
  if (section == nullptr || m_section != nullptr) return false;
  if (section->IsBroken()) return false;
  if (!section->Enter()) {
    section->MarkBroken();
    return false;
  }
  m_section = section;
  m_held = 1;
  return true;
}

void CCriticalSectionLock::Release() noexcept {
  if (m_section == nullptr) return;
  CPreserveLastError keep;
  if (m_section->Leave()) {
    m_held = 0;
  } else {
    m_section->MarkBroken();
  }
  m_section = nullptr;
}

}  // namespace KivRT
