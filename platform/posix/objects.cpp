// POSIX backend: the handle table and the calls on events and mutexes, with
// Windows semantics. The table grows by segments that never move; a closed
// slot goes to the closing thread's free list first, so the objects of a
// request come from no heap call and no shared lock.
#include "platform/os_sync.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/posix/segments.h"
#include "platform/seam.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace Os {
namespace PosixKernel {
namespace {

// Slot i has handle (i + 1) * 4, as Windows spaces them.
constexpr unsigned kThreadFreeSlots = 8;

SegmentedTable<Object, 20> g_table;
// Guards the shared free list, the first unused index and the mutex list;
// taken only when a thread's own free list is empty or full.
pthread_mutex_t g_tableLock = PTHREAD_MUTEX_INITIALIZER;
Object* g_freeList = nullptr;  // linked through nextMutex
std::uint32_t g_nextIndex = 0;
Object* g_mutexes = nullptr;
std::atomic<long> g_live{0};
// Bumped when the table is freed at unload, so that no thread reuses a slot
// of the old one.
std::atomic<unsigned> g_epoch{0};
std::atomic<std::uint64_t> g_nextThreadId{1};

// Across a fork the process-wide locks (the critical sections, the handle
// table's) are held by the forking thread, so the child finds each free and
// what it guards whole. The objects' and the watches' own locks, one per
// slot and held for a few instructions, are not all taken (a process may
// have thousands): the child makes them anew, free, as zeroed memory is.
void BeforeFork() {
  LockSectionsForFork();
  pthread_mutex_lock(&g_tableLock);
}

void AfterForkInParent() {
  pthread_mutex_unlock(&g_tableLock);
  UnlockSectionsInParent();
}

void AfterForkInChild() {
  for (std::uint32_t i = 0; i < g_nextIndex; ++i) {
    if (Object* object = g_table.Find(i)) pthread_mutex_init(&object->lock, nullptr);
  }
  ResetWatchLocksInChild();
  pthread_mutex_unlock(&g_tableLock);
  ResetSectionsInChild();
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

void AbandonMutexesOf(std::uint64_t thread) noexcept;
void ReturnSlots(std::uint32_t* slots, unsigned count) noexcept;

// What a thread keeps of the kernel objects: its free slots, the count of
// mutexes it owns and its sleeper. Trivially destructible, so that it does
// not keep the library loaded; a thread-specific key's destructor is the
// thread-exit hook, and the key goes with the library.
struct ThreadState {
  std::uint32_t freeSlots[kThreadFreeSlots] = {};
  unsigned freeCount = 0;
  unsigned epoch = 0;
  unsigned ownedMutexes = 0;
  Sleeper sleeper;
  bool registered = false;
  bool gone = false;
};
thread_local ThreadState t_threadState;

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_threadKey;
bool g_keyMade = false;

void EndThread(ThreadState& state) noexcept {
  state.gone = true;
  if (state.ownedMutexes != 0) AbandonMutexesOf(ThreadId());
  if (state.epoch == g_epoch.load(std::memory_order_relaxed)) ReturnSlots(state.freeSlots, state.freeCount);
  state.freeCount = 0;
  DropWakePair(&state.sleeper);
  ForgetThreadRandom();
}

void OnThreadExit(void* state) { EndThread(*static_cast<ThreadState*>(state)); }

void MakeKey() { g_keyMade = pthread_key_create(&g_threadKey, OnThreadExit) == 0; }

ThreadState& Self() noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  ThreadState& state = t_threadState;
  if (!state.registered) {
    state.registered = true;
    pthread_once(&g_keyOnce, MakeKey);
    if (g_keyMade) pthread_setspecific(g_threadKey, &state);
  }
  return state;
}

Object* SlotAt(std::uint32_t index) noexcept { return g_table.Find(index); }

// A slot that is free for the new object, with its segment in place; null
// when the table cannot grow. The segment's zeroed memory is free slots with
// usable locks.
Object* AllocateSlot() noexcept {
  ThreadState& self = Self();
  const unsigned epoch = g_epoch.load(std::memory_order_relaxed);
  if (self.epoch != epoch) {
    self.epoch = epoch;
    self.freeCount = 0;
  }
  if (!self.gone && self.freeCount > 0) return SlotAt(self.freeSlots[--self.freeCount]);
  Guard lock(g_tableLock);
  if (g_freeList != nullptr) {
    Object* object = g_freeList;
    g_freeList = object->nextMutex;
    object->nextMutex = nullptr;
    return object;
  }
  Object* object = g_table.Make(g_nextIndex);
  if (object == nullptr) return nullptr;
  object->index = g_nextIndex++;
  return object;
}

void ReturnSlots(std::uint32_t* slots, unsigned count) noexcept {
  if (count == 0) return;
  Guard lock(g_tableLock);
  for (unsigned i = 0; i < count; ++i) {
    Object* object = SlotAt(slots[i]);
    if (object == nullptr) continue;
    object->nextMutex = g_freeList;
    g_freeList = object;
  }
}

// Frees the table once the library is going and no object is left, so that
// an unload leaks nothing whatever order the static destructors run in.
std::atomic<bool> g_unloading{false};

void FreeTableIfIdle() noexcept {
  Guard lock(g_tableLock);
  if (g_live.load() != 0) return;
  g_table.FreeAll();
  g_freeList = nullptr;
  g_nextIndex = 0;
  g_epoch.fetch_add(1);
}

void ReleaseSlot(Object* object) noexcept {
  const bool last = g_live.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (g_unloading.load(std::memory_order_acquire)) {
    if (last) FreeTableIfIdle();
    return;
  }
  ThreadState& self = Self();
  if (!self.gone && self.epoch == g_epoch.load(std::memory_order_relaxed) && self.freeCount < kThreadFreeSlots) {
    self.freeSlots[self.freeCount++] = object->index;
    return;
  }
  std::uint32_t index = object->index;
  ReturnSlots(&index, 1);
}

struct TableRelease {
  ~TableRelease() {
    if (g_keyMade) pthread_key_delete(g_threadKey);
    if (t_threadState.registered && !t_threadState.gone) EndThread(t_threadState);
    // Threads that are still alive keep their pairs until they exit, but
    // their exit hook goes with the library.
    CloseAllWakePairs();
    g_unloading.store(true, std::memory_order_release);
    FreeTableIfIdle();
  }
} g_tableRelease;

void LinkMutex(Object* mutex) noexcept {
  Guard lock(g_tableLock);
  mutex->prevMutex = nullptr;
  mutex->nextMutex = g_mutexes;
  if (g_mutexes != nullptr) g_mutexes->prevMutex = mutex;
  g_mutexes = mutex;
}

void UnlinkMutex(Object* mutex) noexcept {
  Guard lock(g_tableLock);
  if (mutex->prevMutex != nullptr) {
    mutex->prevMutex->nextMutex = mutex->nextMutex;
  } else {
    g_mutexes = mutex->nextMutex;
  }
  if (mutex->nextMutex != nullptr) mutex->nextMutex->prevMutex = mutex->prevMutex;
  mutex->nextMutex = mutex->prevMutex = nullptr;
}

void AbandonMutexesOf(std::uint64_t thread) noexcept {
  Guard lock(g_tableLock);
  for (Object* m = g_mutexes; m != nullptr; m = m->nextMutex) {
    Guard own(m->lock);
    if (m->owner != thread) continue;
    m->owner = 0;
    m->recursion = 0;
    m->abandoned = true;
    WakeSleepers(m);
  }
}

Object* Lookup(HANDLE handle) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value % 4 != 0 || value / 4 - 1 >= 0xFFFFFFFFu) return nullptr;
  return SlotAt(static_cast<std::uint32_t>(value / 4 - 1));
}

HANDLE Create(Kind kind, bool manualReset, bool signalled, const WCHAR* name) noexcept {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Object* object = AllocateSlot();
  if (object == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  g_live.fetch_add(1, std::memory_order_relaxed);
  // No lock: a free slot is closed, no wait holds it, and whoever looks at it
  // through an old handle reads the rest only after seeing it open.
  object->kind.store(kind, std::memory_order_relaxed);
  object->manualReset = manualReset;
  object->signalled.store(kind == Kind::Event && signalled, std::memory_order_relaxed);
  object->abandoned = false;
  object->references.store(1, std::memory_order_relaxed);
  object->owner = 0;
  object->recursion = 0;
  object->sleepers = nullptr;
  object->watches = nullptr;
  if (kind == Kind::Mutex && signalled) {  // created owned
    object->owner = ThreadId();
    object->recursion = 1;
    ++Self().ownedMutexes;
  }
  object->open.store(true, std::memory_order_release);
  if (kind == Kind::Mutex) LinkMutex(object);
  SetLastError(ERROR_SUCCESS);  // as Windows does for a new unnamed object
  return reinterpret_cast<HANDLE>((std::uintptr_t{object->index} + 1) * 4);
}

// Runs one call on the open object of a handle, under its lock, with a
// reference held: a close meanwhile takes no lock, and the slot must not be
// reused under the call.
template <class F>
BOOL WithObject(HANDLE handle, Kind kind, F&& call) noexcept {
  Object* object = Lookup(handle);
  if (object != nullptr) {
    BOOL result = FALSE_;
    bool called = false;
    {
      Guard lock(object->lock);
      if (!AddReference(object)) {
        object = nullptr;
      } else if (object->open.load(std::memory_order_acquire) && object->kind == kind) {
        result = call(object);
        called = true;
      }
    }
    if (object != nullptr) Unreference(object);
    if (called) return result;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE_;
}

}  // namespace

std::uint64_t ThreadId() noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  thread_local const std::uint64_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

Sleeper* ThisThreadSleeper(bool make) noexcept {
  Sleeper& sleeper = Self().sleeper;
  if (sleeper.readFd < 0 && (!make || !MakeWakePair(&sleeper))) return nullptr;
  return &sleeper;
}

void HookThreadExit() noexcept { Self(); }

bool ThisThreadExited() noexcept { return t_threadState.gone; }

Object* LookupAny(HANDLE handle) noexcept { return Lookup(handle); }

bool AddReference(Object* object) noexcept {
  long n = object->references.load(std::memory_order_relaxed);
  do {
    if (n <= 0) return false;
  } while (!object->references.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

namespace {

Object* ReferenceOf(HANDLE handle, const Kind* kind) noexcept {
  Object* object = Lookup(handle);
  if (object != nullptr && AddReference(object)) {
    if (object->open.load(std::memory_order_acquire) && (kind == nullptr || object->kind == *kind)) return object;
    Unreference(object);
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

Object* ReferenceAny(HANDLE handle) noexcept { return ReferenceOf(handle, nullptr); }

Object* Reference(HANDLE handle, Kind kind) noexcept { return ReferenceOf(handle, &kind); }

void Unreference(Object* object) noexcept {
  if (object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (object->kind == Kind::Mutex) UnlinkMutex(object);
  ReleaseSlot(object);
}

bool Ready(const Object* object) noexcept {
  return object->kind == Kind::Event ? object->signalled.load(std::memory_order_relaxed) : object->owner == 0;
}

void WakeSleepers(Object* object) noexcept {
  for (SleepLink* link = object->sleepers; link != nullptr; link = link->next) Wake(link->sleeper);
}

void SignalEvent(Object* event) noexcept {
  event->signalled = true;
  WakeSleepers(event);
}

void UnsignalEvent(Object* event) noexcept { event->signalled = false; }

bool TryAcquire(Object* object, std::uint64_t self, bool& abandoned) noexcept {
  abandoned = false;
  if (object->kind == Kind::Event) {
    if (!object->signalled) return false;
    if (!object->manualReset) object->signalled = false;
    return true;
  }
  if (object->owner == self) {
    ++object->recursion;
    return true;
  }
  if (object->owner != 0) return false;
  object->owner = self;
  object->recursion = 1;
  abandoned = object->abandoned;
  object->abandoned = false;
  ++Self().ownedMutexes;
  return true;
}

}  // namespace PosixKernel

using namespace PosixKernel;

HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const WCHAR* name) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CreateEventW)) return Seam::Fail<HANDLE>(*f);
  return Create(Kind::Event, manualReset != 0, initialState != 0, name);
}

BOOL SetEvent(HANDLE event) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::SetEvent)) return Seam::Fail<BOOL>(*f);
  return WithObject(event, Kind::Event, [](Object* object) {
    SignalEvent(object);
    return TRUE_;
  });
}

BOOL ResetEvent(HANDLE event) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ResetEvent)) return Seam::Fail<BOOL>(*f);
  // An open event that is not signalled is left as it is, without its lock:
  // a signal racing with this reset may as well have come after it.
  Object* object = Lookup(event);
  if (object != nullptr && object->open.load(std::memory_order_acquire) &&
      object->kind.load(std::memory_order_relaxed) == Kind::Event &&
      !object->signalled.load(std::memory_order_acquire)) {
    return TRUE_;
  }
  return WithObject(event, Kind::Event, [](Object* object) {
    UnsignalEvent(object);
    return TRUE_;
  });
}

BOOL CloseHandle(HANDLE object) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CloseHandle)) return Seam::Fail<BOOL>(*f);
  // No lock: the one close that finds the handle open drops its reference;
  // whoever still uses the object holds one of their own.
  Object* target = Lookup(object);
  bool open = true;
  if (target == nullptr || !target->open.compare_exchange_strong(open, false, std::memory_order_acq_rel)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  Unreference(target);
  return TRUE_;
}

HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CreateMutexW)) return Seam::Fail<HANDLE>(*f);
  return Create(Kind::Mutex, false, initialOwner != 0, name);
}

BOOL ReleaseMutex(HANDLE mutex) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ReleaseMutex)) return Seam::Fail<BOOL>(*f);
  return WithObject(mutex, Kind::Mutex, [](Object* object) {
    if (object->owner != ThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE_;
    }
    if (--object->recursion == 0) {
      object->owner = 0;
      --Self().ownedMutexes;
      WakeSleepers(object);
    }
    return TRUE_;
  });
}

void Sleep(DWORD milliseconds) noexcept {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

}  // namespace Os
