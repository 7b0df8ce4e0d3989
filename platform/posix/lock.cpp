// POSIX backend: critical sections on a recursive pthread mutex, which spins
// on trylock before it blocks, as a Windows critical section does. The guard
// here is the primitive's own error reporting: a failing lock or unlock is a
// zero result, never a signal or an exception. Faults in the form of signals
// are the host's to handle; a library does not take over signal dispositions.
#include "platform/os_lock.h"
#include "platform/posix/errors.h"
#include "platform/seam.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <new>

namespace Os {
namespace {

struct CPosixSection {
  pthread_mutex_t mutex;
  DWORD spinCount;
};

static_assert(sizeof(CPosixSection) <= kCriticalSectionSize, "critical section storage");
static_assert(alignof(CPosixSection) <= alignof(CRITICAL_SECTION), "critical section alignment");

CPosixSection* Native(CRITICAL_SECTION* section) {
  return std::launder(reinterpret_cast<CPosixSection*>(section->opaque));
}

}  // namespace

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::InitializeCriticalSectionAndSpinCount)) {
    if (f->fault) return FALSE_;
    return Seam::Fail<BOOL>(*f);
  }
  auto* native = new (section->opaque) CPosixSection;
  native->spinCount = spinCount;
  pthread_mutexattr_t attributes;
  int code = pthread_mutexattr_init(&attributes);
  if (code == 0) {
    code = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (code == 0) code = pthread_mutex_init(&native->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (code != 0) {
    SetLastError(PosixErrors::FromSystemErrno(code));
    return FALSE_;
  }
  return TRUE_;
}

BOOL EnterCriticalSection(CRITICAL_SECTION* section) noexcept {
  if (Seam::Intercept(Seam::Hook::EnterCriticalSection)) return FALSE_;
  CPosixSection* native = Native(section);
  for (DWORD spin = 0; spin < native->spinCount; ++spin) {
    const int code = pthread_mutex_trylock(&native->mutex);
    if (code == 0) {
      Seam::Count(Seam::Tally::LockPair);
      return TRUE_;
    }
    if (code != EBUSY) return FALSE_;
    if ((spin & 63) == 63) sched_yield();
  }
  if (pthread_mutex_lock(&native->mutex) != 0) return FALSE_;
  Seam::Count(Seam::Tally::LockPair);
  return TRUE_;
}

BOOL LeaveCriticalSection(CRITICAL_SECTION* section) noexcept {
  if (Seam::Intercept(Seam::Hook::LeaveCriticalSection)) return FALSE_;
  return pthread_mutex_unlock(&Native(section)->mutex) == 0 ? TRUE_ : FALSE_;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) noexcept {
  // Deleting cannot fail; the seam only counts it.
  static_cast<void>(Seam::Intercept(Seam::Hook::DeleteCriticalSection));
  CPosixSection* native = Native(section);
  pthread_mutex_destroy(&native->mutex);
  native->~CPosixSection();
}

}  // namespace Os
