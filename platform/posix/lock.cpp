// POSIX backend: critical sections on a recursive pthread mutex, which spins
// on trylock before it blocks, as a Windows critical section does. The guard
// here is the primitive's own error reporting: a failing lock or unlock is a
// zero result, never a signal or an exception. Faults in the form of signals
// are the host's to handle; a library does not take over signal dispositions.
#include "platform/os_lock.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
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
  // The list of every initialised section, for a fork (below).
  CPosixSection* prev;
  CPosixSection* next;
};

pthread_mutex_t g_sectionsLock = PTHREAD_MUTEX_INITIALIZER;
CPosixSection* g_sections = nullptr;

int InitRecursive(pthread_mutex_t* mutex) noexcept {
  pthread_mutexattr_t attributes;
  int code = pthread_mutexattr_init(&attributes);
  if (code != 0) return code;
  code = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (code == 0) code = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return code;
}

void Link(CPosixSection* native) noexcept {
  pthread_mutex_lock(&g_sectionsLock);
  native->prev = nullptr;
  native->next = g_sections;
  if (g_sections != nullptr) g_sections->prev = native;
  g_sections = native;
  pthread_mutex_unlock(&g_sectionsLock);
}

void Unlink(CPosixSection* native) noexcept {
  pthread_mutex_lock(&g_sectionsLock);
  if (native->prev != nullptr) {
    native->prev->next = native->next;
  } else if (g_sections == native) {
    g_sections = native->next;
  }
  if (native->next != nullptr) native->next->prev = native->prev;
  native->prev = native->next = nullptr;
  pthread_mutex_unlock(&g_sectionsLock);
}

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
  native->prev = native->next = nullptr;
  const int code = InitRecursive(&native->mutex);
  if (code != 0) {
    SetLastError(PosixErrors::FromSystemErrno(code));
    return FALSE_;
  }
  Link(native);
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
  Unlink(native);
  pthread_mutex_destroy(&native->mutex);
  native->~CPosixSection();
}

namespace PosixKernel {

// A fork copies only the forking thread: a section another thread held at
// that moment would stay held in the child for good. So every section is
// taken before the fork (each is held only for a few instructions, and the
// library never holds two at once), given back in the parent and in the
// child, or made anew there where the owner recorded in the mutex is a
// thread that does not exist in it.
void LockSectionsForFork() noexcept {
  pthread_mutex_lock(&g_sectionsLock);
  for (CPosixSection* s = g_sections; s != nullptr; s = s->next) pthread_mutex_lock(&s->mutex);
}

void UnlockSectionsInParent() noexcept {
  for (CPosixSection* s = g_sections; s != nullptr; s = s->next) pthread_mutex_unlock(&s->mutex);
  pthread_mutex_unlock(&g_sectionsLock);
}

void ResetSectionsInChild() noexcept {
  // The unlock is refused where the recorded owner is the parent's thread;
  // the mutex is then made anew.
  for (CPosixSection* s = g_sections; s != nullptr; s = s->next) {
    if (pthread_mutex_unlock(&s->mutex) != 0) InitRecursive(&s->mutex);
  }
  pthread_mutex_unlock(&g_sectionsLock);
}

}  // namespace PosixKernel

}  // namespace Os
