// CGuardedCriticalSection: a critical section whose faults become failure
// results, and which refuses every acquisition once a fault was seen.
// CCriticalSectionLock: the scoped holder that every user of such a lock goes
// through; its release keeps the thread's last-error value, so an error set
// while holding the lock reaches the caller.
//
//   CGuardedCriticalSection m_cs{"CThing::m_cs"};
//   CCriticalSectionLock lock;
//   if (!lock.Acquire(&m_cs)) return false;   // broken or faulted
//   ...                                        // released at scope end
#pragma once

#include <cstdint>

#include "platform/os.h"
#include "platform/os_lock.h"

namespace KivRT {

class CGuardedCriticalSection {
 public:
  static constexpr std::uint32_t kFirstTag = 0x53747243;   // "CrtS" in memory
  static constexpr std::uint32_t kSecondTag = 0x79646F42;  // "Body"
  static constexpr Os::DWORD kSpinCount = 4000;

  // The name is for diagnostics only and is not kept.
  explicit CGuardedCriticalSection(const char* name) noexcept;
  ~CGuardedCriticalSection() { Destroy(); }
  CGuardedCriticalSection(const CGuardedCriticalSection&) = delete;
  CGuardedCriticalSection& operator=(const CGuardedCriticalSection&) = delete;

  [[nodiscard]] bool Initialize() noexcept;
  [[nodiscard]] bool Enter() noexcept;  // false: the call faulted; the lock is not held
  [[nodiscard]] bool Leave() noexcept;  // false: the call faulted
  void Destroy() noexcept;

  bool IsBroken() const noexcept { return Os::Interlocked::Read(&m_broken) != 0; }
  bool IsInitialized() const noexcept { return Os::Interlocked::Read(&m_initialized) != 0; }
  void MarkBroken() noexcept { Os::Interlocked::Exchange(&m_broken, 1); }

 private:
  // Written once and never read: the record opens with the bytes "CrtS" and
  // "Body", so that a lock can be told in a memory dump.
  [[maybe_unused]] std::uint32_t m_firstTag;
  [[maybe_unused]] std::uint32_t m_secondTag;
  Os::CRITICAL_SECTION m_section;
  mutable volatile Os::LONG m_initialized;
  mutable volatile Os::LONG m_broken;
};

class CCriticalSectionLock {
 public:
  CCriticalSectionLock() noexcept = default;
  ~CCriticalSectionLock() { Release(); }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

  [[nodiscard]] bool Acquire(CGuardedCriticalSection* section) noexcept;
  void Release() noexcept;
  bool IsHeld() const noexcept { return m_held != 0; }

 private:
  CGuardedCriticalSection* m_section = nullptr;
  Os::LONG m_held = 0;
};

}  // namespace KivRT
