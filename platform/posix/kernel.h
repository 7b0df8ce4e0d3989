// Internals shared by the POSIX kernel objects (objects.cpp), the wait
// engine (wait.cpp), the socket watches (watch.cpp) and the socket calls
// (net.cpp).
//
// Every event and mutex is a slot of the handle table, which never moves and
// is reused through per-thread free lists, so creating and closing an object
// makes no heap call and takes no lock that other objects share. An object
// has no descriptor of its own: a wait that must sleep registers itself with
// each object and sleeps in one ppoll over its thread's wake pair and the
// sockets selected on its events; a change of state wakes the registered
// sleepers through their wake pairs (wake.cpp), which are watched by the
// poll and checked before every read, write and close, because the host may
// close or reuse any number.
//
// A socket selected on an event is the SocketWatch of its descriptor: while
// armed, the waits that include its event also poll the socket, and its first
// readiness records FD_READ, disarms the watch and signals the event. net.cpp
// re-arms it on each receive, as Windows re-enables FD_READ.
//
// Each object and each watch has a lock of its own. When both are held, the
// watch's is taken first; a wait reads a watch's polled fields without its
// lock. Readiness is recorded, and the record taken, under the event's lock
// alone (the watch's fields that this touches are atomics), so that a wait
// records what its poll saw in the same hold in which it takes the event.
// The states a call may find settled without a lock (an event's signal, an
// object's kind and whether it is open, a watch's selection and type) are
// atomics written under the lock.
#pragma once

#include "platform/os_net.h"
#include "platform/os_sync.h"
#include "platform/seam.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Os::PosixKernel {

// Holds a pthread mutex for its scope.
class Guard {
 public:
  explicit Guard(pthread_mutex_t& mutex) noexcept : m_mutex(mutex) {
    Seam::Count(Seam::Tally::LockPair);
    pthread_mutex_lock(&m_mutex);
  }
  ~Guard() { pthread_mutex_unlock(&m_mutex); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  pthread_mutex_t& m_mutex;
};

// What tells a descriptor's file from another that later gets its number.
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t inode;
};

inline bool SameIdentity(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}
// wake.cpp. The identity of the open socket at fd (one fstat); false when fd
// is no open socket.
bool IdentityOf(int fd, FileIdentity& identity) noexcept;

// One wait asleep in ppoll; woken once through its thread's wake pair, a
// connected pair of local stream sockets: the sleep polls the read end, a
// waker sends into the write end. The owner changes the descriptors only
// while the sleeper is registered nowhere; wakers read them under the lock of
// an object it is registered with.
struct Sleeper {
  int readFd = -1;
  int writeFd = -1;
  FileIdentity readIdentity{};
  FileIdentity writeIdentity{};
  std::atomic<bool> woken{false};
  // The list of sleepers that hold a pair (wake.cpp).
  Sleeper* prevListed = nullptr;
  Sleeper* nextListed = nullptr;
  bool listed = false;
};

// wake.cpp. Makes the sleeper's pair; false with the last error.
bool MakeWakePair(Sleeper* sleeper) noexcept;
// Whether the read end's number still is the socket we made (one fstat).
bool OwnsReadEnd(const Sleeper* sleeper) noexcept;
// Closes whichever ends are still ours and forgets the pair.
void DropWakePair(Sleeper* sleeper) noexcept;
// Wakes a registered sleeper once; a registered object's lock held.
void Wake(Sleeper* sleeper) noexcept;
// Once the sleeper is registered nowhere: takes the byte of a wake off its
// own read end; true when there was a wake and its byte was there.
bool TakeWake(Sleeper* sleeper) noexcept;
// Closes every pair still held, at unload.
void CloseAllWakePairs() noexcept;
// Changes in the child of every fork.
unsigned ForkGeneration() noexcept;

// The locks across a fork (objects.cpp registers the handlers): the
// process-wide ones taken before it, critical sections first as threads nest
// them, and free again on both sides after it; the per-slot ones made anew in
// the child.
// lock.cpp: every critical section.
void LockSectionsForFork() noexcept;
void UnlockSectionsInParent() noexcept;
void ResetSectionsInChild() noexcept;
// watch.cpp: every socket watch's lock, in the child.
void ResetWatchLocksInChild() noexcept;

// A sleeper's registration with one object.
// Set in full when the sleep registers, so that a wait's 64 of them are not
// cleared each round.
struct SleepLink {
  Sleeper* sleeper;
  SleepLink* prev;
  SleepLink* next;
};

struct SocketWatch;

enum class Kind : std::uint8_t { Event, Mutex };

// A table slot; zeroed memory is a free slot with a usable lock.
struct Object {
  pthread_mutex_t lock;     // guards every field below
  std::atomic<Kind> kind;
  std::atomic<bool> open;   // the handle refers to it
  bool manualReset;         // events
  std::atomic<bool> signalled;  // events
  bool abandoned;           // mutexes
  std::atomic<long> references;  // handle, watches and running waits; taken under the lock, dropped without it
  std::uint64_t owner;      // mutexes: owning thread, 0 when free
  unsigned recursion;
  SleepLink* sleepers;      // waits asleep on it
  SocketWatch* watches;     // sockets selected on it
  std::uint32_t index;      // its slot
  Object* nextMutex;        // the list of mutexes scanned at thread exit
  Object* prevMutex;
};

// The thread's identity for mutex ownership; pthread_t values are reused
// after a thread ends.
std::uint64_t ThreadId() noexcept;

// The calling thread's sleeper, with its wake pair made on first use when
// asked to; null without one (with the last error set when it could not be
// made).
Sleeper* ThisThreadSleeper(bool make) noexcept;
// Makes sure the calling thread's exit hook runs, for state that it must
// forget even if the thread never used an object.
void HookThreadExit() noexcept;
// random.cpp. Wipes the calling thread's cache of random bytes and serves the
// thread from the kernel from now on; the thread's exit hook.
void ForgetThreadRandom() noexcept;
// Whether the calling thread's exit hook has run: a wait after it (from a
// later thread-exit destructor of the host) gives its pair back at its end.
bool ThisThreadExited() noexcept;

// The open object behind a handle, referenced; null with the last error
// ERROR_INVALID_HANDLE when there is none of that kind.
Object* Reference(HANDLE handle, Kind kind) noexcept;
Object* ReferenceAny(HANDLE handle) noexcept;
// The slot a handle names, open or not, without a reference; null when the
// handle cannot name one. Slots never move, so the pointer stays usable.
Object* LookupAny(HANDLE handle) noexcept;
// Takes a reference unless the last one is gone already: a close takes no
// lock, so the count, not the object's lock, decides whether the slot is
// still the object's. The caller checks that it is open afterwards and drops
// the reference again (outside the object's lock) when it is not.
bool AddReference(Object* object) noexcept;
// Drops a reference; the last one frees the slot. Takes no lock of the
// object's, so it may be called with one held.
void Unreference(Object* object) noexcept;

// With the object's lock held.
bool Ready(const Object* object) noexcept;
void WakeSleepers(Object* object) noexcept;
void SignalEvent(Object* event) noexcept;
void UnsignalEvent(Object* event) noexcept;
// Takes a ready object for the calling thread: consumes an auto-reset event,
// leaves a manual-reset one signalled, acquires (or re-enters) a mutex.
bool TryAcquire(Object* object, std::uint64_t self, bool& abandoned) noexcept;

// A selected socket. Zeroed memory is an unselected watch with a usable lock.
struct SocketWatch {
  pthread_mutex_t lock;              // guards the fields below but the atomics
  std::atomic<bool> selected;
  int fd;
  std::atomic<int> type;             // SO_TYPE as seen at selection
  std::atomic<std::uint64_t> id;     // new for each selection, so a stale poll result is recognised
  std::atomic<bool> armed;           // readiness is still to be recorded
  std::atomic<DWORD> mask;           // network events selected
  Object* event;                     // referenced while selected; changed under both locks
  std::atomic<DWORD> recorded;       // network events seen and not yet enumerated
  bool recvErrTurnedOn;              // IP_RECVERR was off and we turned it on
  // The socket last selected at this number, kept after its selection ends
  // so that the same socket's type need not be asked again.
  std::atomic<bool> identified;
  FileIdentity identity;
  // The same, readable without the lock, for the check after every wait
  // that the selected socket is still at its number.
  std::atomic<std::uint64_t> identityDevice;
  std::atomic<std::uint64_t> identityInode;
  SocketWatch* prevOfEvent;          // the event's list, under the event's lock
  SocketWatch* nextOfEvent;
};

// The watch slot of a descriptor; null for a negative one. Find never
// allocates (null where no socket was ever selected), Slot may (null with the
// last error set when it cannot).
SocketWatch* FindWatch(int fd) noexcept;
SocketWatch* WatchSlot(int fd) noexcept;

// Whether a wait should poll the socket: armed and selected for FD_READ.
inline bool Pollable(const SocketWatch* watch) noexcept {
  return watch->armed.load(std::memory_order_acquire) &&
         (watch->mask.load(std::memory_order_relaxed) & static_cast<DWORD>(FD_READ)) != 0;
}

// Records readiness (poll's revents) of the selection a poll saw, when it is
// still the watch's and still armed, and signals its event.
void RecordReadiness(int fd, std::uint64_t id, short revents) noexcept;
// The same with the watch's lock held.
void RecordReadinessLocked(SocketWatch* watch, short revents) noexcept;
// The same with the lock of the event held, for a socket selected on it.
void RecordReadinessOfEvent(Object* event, int fd, std::uint64_t id, short revents) noexcept;

// Links a selected watch to its event and back; watch lock held.
void LinkToEvent(SocketWatch* watch, Object* event) noexcept;
// The same for an event's handle, which is looked up, checked to be an open
// event and referenced in the same hold of its lock; null when it is not one.
Object* LinkToEventHandle(SocketWatch* watch, HANDLE event) noexcept;
void UnlinkFromEvent(SocketWatch* watch) noexcept;

}  // namespace Os::PosixKernel
