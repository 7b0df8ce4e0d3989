// POSIX backend: events, mutexes and the multi-object wait, with Windows
// semantics. A wait sleeps in one ppoll over the eventfds of its objects and
// the sockets selected on its events; there is no polling loop and no helper
// thread.
#include "platform/os_sync.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/seam.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Os {
namespace PosixKernel {

enum class Kind { Event, Mutex };

struct Object {
  Kind kind = Kind::Event;
  int fd = -1;              // eventfd, readable while signalled and watched by a sleeper
  bool fdSet = false;       // the eventfd is readable
  unsigned sleepers = 0;    // waits asleep in ppoll on the eventfd
  long references = 0;      // handle, watches and running waits
  bool manualReset = false; // events
  bool signalled = false;   // events
  std::uint64_t owner = 0;  // mutexes: owning thread, 0 when free
  unsigned recursion = 0;
  bool abandoned = false;
  Object* nextMutex = nullptr;  // also links an unreferenced object until it is closed
};

namespace {

// Held only for short bookkeeping, so a waiter spins a little before it sleeps.
pthread_mutex_t g_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
Object** g_table = nullptr;  // slot i holds handle (i + 1) * 4, as Windows spaces them
std::size_t g_tableSize = 0;
std::size_t g_tableUsed = 0;  // the table is freed when its last handle closes, so an unload leaks nothing
Object* g_mutexes = nullptr; // every mutex, for the scan at thread exit
SocketWatch* g_watches = nullptr;
std::uint64_t g_nextWatchId = 1;
Object* g_dead = nullptr;    // unreferenced, to close once the lock is released
std::atomic<std::uint64_t> g_nextThreadId{1};

// pthread_t values are reused after a thread ends; mutex ownership needs an
// identity that is not.
std::uint64_t ThreadId() noexcept {
  thread_local const std::uint64_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void AbandonMutexesOf(std::uint64_t thread) noexcept;

// Registered by a thread's first mutex acquisition; its destructor is the
// thread-exit hook that abandons what the thread still owns.
struct ThreadMutexes {
  unsigned owned = 0;
  ~ThreadMutexes() {
    if (owned != 0) AbandonMutexesOf(ThreadId());
  }
};
thread_local ThreadMutexes t_mutexes;

void FdSet(int fd) noexcept {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void FdClear(int fd) noexcept {
  std::uint64_t value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Ready(const Object* object) noexcept {
  return object->kind == Kind::Event ? object->signalled : object->owner == 0;
}

// Brings the eventfd in line with the state. Waits that find an object ready
// never look at its eventfd, so it is made readable only for a sleeper; a
// stale readable one would wake sleepers for nothing and is always cleared.
void SyncFd(Object* object) noexcept {
  if (Ready(object)) {
    if (object->sleepers > 0 && !object->fdSet) {
      FdSet(object->fd);
      object->fdSet = true;
    }
  } else if (object->fdSet) {
    FdClear(object->fd);
    object->fdSet = false;
  }
}

Object* Lookup(HANDLE handle) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value % 4 != 0 || value / 4 > g_tableSize) return nullptr;
  return g_table[value / 4 - 1];
}

Object* LookupKind(HANDLE handle, Kind kind) noexcept {
  Object* object = Lookup(handle);
  return object != nullptr && object->kind == kind ? object : nullptr;
}

void AbandonMutexesOf(std::uint64_t thread) noexcept {
  KernelLock lock;
  for (Object* m = g_mutexes; m != nullptr; m = m->nextMutex) {
    if (m->owner != thread) continue;
    m->owner = 0;
    m->recursion = 0;
    m->abandoned = true;
    SyncFd(m);
  }
}

// Enters a new object into the handle table; null with the last error set.
HANDLE Insert(Object* object) noexcept {
  std::size_t slot = 0;
  while (slot < g_tableSize && g_table[slot] != nullptr) ++slot;
  if (slot == g_tableSize) {
    const std::size_t grown = g_tableSize == 0 ? 64 : g_tableSize * 2;
    auto* table = static_cast<Object**>(std::realloc(g_table, grown * sizeof(Object*)));
    if (table == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    for (std::size_t i = g_tableSize; i < grown; ++i) table[i] = nullptr;
    g_table = table;
    g_tableSize = grown;
  }
  g_table[slot] = object;
  ++g_tableUsed;
  object->references = 1;
  if (object->kind == Kind::Mutex) {
    object->nextMutex = g_mutexes;
    g_mutexes = object;
  }
  return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

// Takes a signalled object for the calling thread: consumes an auto-reset
// event, leaves a manual-reset one signalled, acquires (or re-enters) a mutex.
bool TryAcquire(Object* object, std::uint64_t self, bool& abandoned) noexcept {
  abandoned = false;
  if (object->kind == Kind::Event) {
    if (!object->signalled) return false;
    if (!object->manualReset) UnsignalEvent(object);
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
  SyncFd(object);
  ++t_mutexes.owned;
  return true;
}

bool WatchesOneOf(const SocketWatch* watch, Object* const* objects, DWORD count) noexcept {
  if (!watch->armed || (watch->mask & 0x01) == 0) return false;
  for (DWORD i = 0; i < count; ++i) {
    if (objects[i] == watch->event) return true;
  }
  return false;
}

std::int64_t NowNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

HANDLE Create(Kind kind, bool manualReset, bool signalled, const WCHAR* name) noexcept {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(PosixErrors::FromSystemErrno(errno));
    return nullptr;
  }
  auto* object = new (std::nothrow) Object;
  if (object == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  object->kind = kind;
  object->fd = fd;
  object->manualReset = manualReset;
  KernelLock lock;
  HANDLE handle = Insert(object);
  if (handle == nullptr) {
    close(fd);
    delete object;
    return nullptr;
  }
  if (kind == Kind::Event) {
    if (signalled) SignalEvent(object);
  } else if (signalled) {  // created owned
    object->owner = ThreadId();
    object->recursion = 1;
    ++t_mutexes.owned;
  }
  SetLastError(ERROR_SUCCESS);  // as Windows does for a new unnamed object
  return handle;
}

// Whether the calling thread would get the object now.
bool Acquirable(const Object* object, std::uint64_t self) noexcept {
  return Ready(object) || (object->kind == Kind::Mutex && object->owner == self);
}

// The descriptors of one poll: the objects (when it sleeps) first, then the
// selected sockets, each with the id of its watch.
class PollSet {
 public:
  ~PollSet() {
    std::free(m_heapFds);
    std::free(m_heapIds);
  }

  bool Reserve(std::size_t n) noexcept {
    if (n <= m_capacity) return true;
    auto* fds = static_cast<pollfd*>(std::realloc(m_heapFds, n * sizeof(pollfd)));
    if (fds == nullptr) return false;
    m_heapFds = fds;
    m_fds = fds;
    auto* ids = static_cast<std::uint64_t*>(std::realloc(m_heapIds, n * sizeof(std::uint64_t)));
    if (ids == nullptr) return false;
    m_heapIds = ids;
    m_ids = ids;
    m_capacity = n;
    return true;
  }

  pollfd* Fds() const noexcept { return m_fds; }
  std::uint64_t* Ids() const noexcept { return m_ids; }

 private:
  static constexpr std::size_t kInline = 2 * MAXIMUM_WAIT_OBJECTS;
  pollfd m_inline[kInline];
  std::uint64_t m_inlineIds[kInline];
  pollfd* m_fds = m_inline;
  std::uint64_t* m_ids = m_inlineIds;
  pollfd* m_heapFds = nullptr;
  std::uint64_t* m_heapIds = nullptr;
  std::size_t m_capacity = kInline;
};

std::size_t CountWatches(Object* const* objects, DWORD count) noexcept {
  std::size_t n = 0;
  for (SocketWatch* w = g_watches; w != nullptr; w = w->next) {
    if (WatchesOneOf(w, objects, count)) ++n;
  }
  return n;
}

nfds_t AddWatches(PollSet& set, nfds_t n, Object* const* objects, DWORD count) noexcept {
  for (SocketWatch* w = g_watches; w != nullptr; w = w->next) {
    if (!WatchesOneOf(w, objects, count)) continue;
    set.Fds()[n] = pollfd{w->fd, POLLIN, 0};
    set.Ids()[n++] = w->id;
  }
  return n;
}

// Records what a poll saw of sockets whose watches are still the ones polled
// and still wait for readiness.
void ApplyReadiness(const PollSet& set, nfds_t from, nfds_t n, Object* const* objects, DWORD count) noexcept {
  for (nfds_t k = from; k < n; ++k) {
    const pollfd& p = set.Fds()[k];
    if (p.revents == 0) continue;
    SocketWatch* w = FindWatch(p.fd);
    if (w != nullptr && w->id == set.Ids()[k] && WatchesOneOf(w, objects, count)) RecordReadiness(w, p.revents);
  }
}

// The kernel lets a poll timeout run late by a fraction of its length (timer
// slack, 0.1 % for a normal thread, 0.2 % when niced): a long sleep asks for
// that much less, and the short sleep after it ends on time.
timespec SleepFor(std::int64_t left) noexcept {
  constexpr std::int64_t kTrimFrom = 10000000;  // 10 ms
  if (left >= kTrimFrom) left -= left / 500 + 50000;
  timespec t{};
  if (left > 0) {
    t.tv_sec = static_cast<time_t>(left / 1000000000);
    t.tv_nsec = static_cast<long>(left % 1000000000);
  }
  return t;
}

DWORD WaitReferenced(Object* const* objects, DWORD count, DWORD milliseconds) noexcept {
  const bool infinite = milliseconds == INFINITE;
  const std::int64_t end = infinite ? 0 : NowNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000;
  const std::uint64_t self = ThreadId();
  PollSet set;
  enum class Last { Nothing, Probe, Sleep } last = Last::Nothing;
  nfds_t n = 0;
  bool expired = false;
  for (;;) {
    bool probe = false;
    {
      KernelLock lock;
      if (last == Last::Sleep) {
        for (DWORD i = 0; i < count; ++i) --objects[i]->sleepers;
      }
      if (last != Last::Nothing) ApplyReadiness(set, last == Last::Sleep ? count : 0, n, objects, count);
      if (last == Last::Nothing) {
        // Sockets first: a datagram that is already there signals its event
        // before the objects are taken in index order. Only when an object is
        // ready already does that need a poll of its own.
        bool anyReady = false;
        for (DWORD i = 0; i < count && !anyReady; ++i) anyReady = Acquirable(objects[i], self);
        const std::size_t watches = anyReady ? CountWatches(objects, count) : 0;
        if (watches > 0) {
          if (!set.Reserve(watches)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
          }
          n = AddWatches(set, 0, objects, count);
          probe = true;
        }
      }
      if (!probe) {
        for (DWORD i = 0; i < count; ++i) {
          bool abandoned = false;
          if (TryAcquire(objects[i], self, abandoned)) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        if (expired) return WAIT_TIMEOUT;
        if (!set.Reserve(count + CountWatches(objects, count))) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return WAIT_FAILED;
        }
        // None is ready, so none has a readable eventfd until a change of
        // state sees this sleeper.
        for (DWORD i = 0; i < count; ++i) {
          set.Fds()[i] = pollfd{objects[i]->fd, POLLIN, 0};
          ++objects[i]->sleepers;
        }
        n = AddWatches(set, count, objects, count);
      }
    }
    last = probe ? Last::Probe : Last::Sleep;
    // Whatever wakes the sleep, the next round looks at everything again.
    timespec timeout{};
    if (!infinite && !probe) timeout = SleepFor(end - NowNanoseconds());
    if (ppoll(set.Fds(), n, infinite && !probe ? nullptr : &timeout, nullptr) < 0 && errno != EINTR &&
        errno != EAGAIN) {
      const DWORD error = PosixErrors::FromSystemErrno(errno);
      if (last == Last::Sleep) {
        KernelLock lock;
        for (DWORD i = 0; i < count; ++i) --objects[i]->sleepers;
      }
      SetLastError(error);
      return WAIT_FAILED;
    }
    if (!probe && !infinite && NowNanoseconds() >= end) expired = true;
  }
}

DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  Object* objects[MAXIMUM_WAIT_OBJECTS];
  {
    KernelLock lock;
    for (DWORD i = 0; i < count; ++i) {
      objects[i] = Lookup(handles[i]);
      if (objects[i] == nullptr) {
        while (i-- > 0) Unreference(objects[i]);
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      ++objects[i]->references;
    }
  }
  const DWORD result = WaitReferenced(objects, count, milliseconds);
  KernelLock lock;
  for (DWORD i = 0; i < count; ++i) Unreference(objects[i]);
  return result;
}

}  // namespace

KernelLock::KernelLock() noexcept { pthread_mutex_lock(&g_lock); }

KernelLock::~KernelLock() {
  Object* dead = g_dead;
  g_dead = nullptr;
  pthread_mutex_unlock(&g_lock);
  while (dead != nullptr) {
    Object* next = dead->nextMutex;
    close(dead->fd);
    delete dead;
    dead = next;
  }
}

Object* FindEvent(HANDLE event) noexcept { return LookupKind(event, Kind::Event); }

Object* ReferenceEvent(HANDLE event) noexcept {
  Object* object = LookupKind(event, Kind::Event);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++object->references;
  return object;
}

void Unreference(Object* object) noexcept {
  if (--object->references > 0) return;
  if (object->kind == Kind::Mutex) {
    for (Object** p = &g_mutexes; *p != nullptr; p = &(*p)->nextMutex) {
      if (*p == object) {
        *p = object->nextMutex;
        break;
      }
    }
  }
  object->nextMutex = g_dead;
  g_dead = object;
}

void SignalEvent(Object* event) noexcept {
  event->signalled = true;
  SyncFd(event);
}

void UnsignalEvent(Object* event) noexcept {
  event->signalled = false;
  SyncFd(event);
}

SocketWatch* FindWatch(int fd) noexcept {
  for (SocketWatch* w = g_watches; w != nullptr; w = w->next) {
    if (w->fd == fd) return w;
  }
  return nullptr;
}

void InsertWatch(SocketWatch* watch) noexcept {
  watch->id = g_nextWatchId++;
  watch->next = g_watches;
  g_watches = watch;
}

void RemoveWatch(SocketWatch* watch) noexcept {
  for (SocketWatch** p = &g_watches; *p != nullptr; p = &(*p)->next) {
    if (*p == watch) {
      *p = watch->next;
      break;
    }
  }
  if (watch->event != nullptr) Unreference(watch->event);
  delete watch;
}

bool Pollable(const SocketWatch* watch) noexcept { return watch->armed && (watch->mask & 0x01) != 0; }

void RecordReadiness(SocketWatch* watch, short revents) noexcept {
  watch->armed = false;
  // Closed behind our back, or a stream socket that is not connected: nothing
  // will ever be read, so stop polling it.
  if ((revents & (POLLIN | POLLERR)) == 0) return;
  watch->recorded |= 0x01;  // FD_READ: readable data or a pending error to receive
  SignalEvent(watch->event);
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
  KernelLock lock;
  Object* object = LookupKind(event, Kind::Event);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  SignalEvent(object);
  return TRUE_;
}

BOOL ResetEvent(HANDLE event) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::ResetEvent)) return Seam::Fail<BOOL>(*f);
  KernelLock lock;
  Object* object = LookupKind(event, Kind::Event);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  UnsignalEvent(object);
  return TRUE_;
}

BOOL CloseHandle(HANDLE object) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::CloseHandle)) return Seam::Fail<BOOL>(*f);
  KernelLock lock;
  Object* target = Lookup(object);
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  g_table[reinterpret_cast<std::uintptr_t>(object) / 4 - 1] = nullptr;
  if (--g_tableUsed == 0) {
    std::free(g_table);
    g_table = nullptr;
    g_tableSize = 0;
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
  KernelLock lock;
  Object* object = LookupKind(mutex, Kind::Mutex);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  if (object->owner != ThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE_;
  }
  if (--object->recursion == 0) {
    object->owner = 0;
    SyncFd(object);
    --t_mutexes.owned;
  }
  return TRUE_;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForMultipleObjects)) return Seam::Fail<DWORD>(*f);
  return Wait(count, handles, waitAll, milliseconds);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForSingleObject)) return Seam::Fail<DWORD>(*f);
  return Wait(1, &object, FALSE_, milliseconds);
}

void Sleep(DWORD milliseconds) noexcept {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

}  // namespace Os
