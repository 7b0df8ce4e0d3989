// POSIX backend: the multi-object wait. A wait that finds nothing ready
// registers with each of its objects and sleeps in one ppoll over its
// thread's wake pair and the sockets selected on its events; there is no
// helper thread.
//
// No sleep is longer than kCheckedSleep: ppoll looks its descriptors up by
// number again whenever it wakes, so a host that puts a quiet descriptor of
// its own on the wake pair's number, before a sleep or during it, makes a
// wake arrive where the poll no longer looks. After each sleep the wait
// looks at its objects again, so a set event is seen that late at most,
// whatever the host did; a wake that did not come through the pair tells
// that the pair is lost, and the next sleep gets a new one. A thread that
// cannot make a pair at all waits the same way, unregistered.
#include "platform/os_sync.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace Os {
namespace PosixKernel {
namespace {

std::int64_t NowNanoseconds() noexcept {
  timespec now{};
  Seam::Count(Seam::Tally::ClockRead);
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel lets a poll timeout run late by a fraction of its length (timer
// slack, 0.1 % for a normal thread): the last sleep of a wait, when long,
// asks for half that much less, so that it ends within 0.05 % of its end
// either way and its timeout ends the wait without another sleep.
constexpr std::int64_t kTrimFrom = 10000000;  // 10 ms

// The longest sleep, and so the latest a set event can be seen.
constexpr std::int64_t kCheckedSleep = 20000000;  // 20 ms

timespec SleepFor(std::int64_t left) noexcept {
  if (left >= kTrimFrom) left -= left / 2000;
  timespec t{};
  if (left > 0) {
    t.tv_sec = static_cast<time_t>(left / 1000000000);
    t.tv_nsec = static_cast<long>(left % 1000000000);
  }
  return t;
}

// The descriptors of one poll, each socket with the selection it was taken
// from and the index of the object it is selected on; on the stack unless a
// wait has more than its share.
class PollSet {
 public:
  PollSet() noexcept = default;
  ~PollSet() {
    if (m_fds != m_inline) std::free(m_fds);
    if (m_ids != m_inlineIds) std::free(m_ids);
  }
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  void Clear() noexcept { m_count = 0; }

  bool Add(int fd, std::uint64_t id, DWORD owner = 0) noexcept {
    if (m_count == m_capacity && !Grow()) return false;
    m_fds[m_count] = pollfd{fd, POLLIN, 0};
    m_ids[m_count++] = Source{id, owner};
    return true;
  }

  pollfd* Fds() const noexcept { return m_fds; }
  std::uint64_t Id(nfds_t k) const noexcept { return m_ids[k].id; }
  DWORD Owner(nfds_t k) const noexcept { return m_ids[k].owner; }
  nfds_t Count() const noexcept { return m_count; }

 private:
  bool Grow() noexcept {
    const nfds_t grown = m_capacity * 2;
    auto* fds = static_cast<pollfd*>(std::malloc(grown * sizeof(pollfd)));
    auto* ids = static_cast<Source*>(std::malloc(grown * sizeof(Source)));
    if (fds == nullptr || ids == nullptr) {
      std::free(fds);
      std::free(ids);
      return false;
    }
    for (nfds_t k = 0; k < m_count; ++k) {
      fds[k] = m_fds[k];
      ids[k] = m_ids[k];
    }
    if (m_fds != m_inline) std::free(m_fds);
    if (m_ids != m_inlineIds) std::free(m_ids);
    m_fds = fds;
    m_ids = ids;
    m_capacity = grown;
    return true;
  }

  struct Source {
    std::uint64_t id;
    DWORD owner;
  };

  static constexpr nfds_t kInline = 2 * MAXIMUM_WAIT_OBJECTS;
  pollfd m_inline[kInline];
  Source m_inlineIds[kInline];
  pollfd* m_fds = m_inline;
  Source* m_ids = m_inlineIds;
  nfds_t m_capacity = kInline;
  nfds_t m_count = 0;
};

// The owner of the wake pair's entry in a poll set: no object's index.
constexpr DWORD kNoOwner = MAXIMUM_WAIT_OBJECTS;

// Adds the sockets that still wait for readiness and are selected on the
// object at index i; its lock held.
bool AddWatches(PollSet& set, const Object* object, DWORD i) noexcept {
  for (const SocketWatch* w = object->watches; w != nullptr; w = w->nextOfEvent) {
    if (Pollable(w) && !set.Add(w->fd, w->id.load(std::memory_order_relaxed), i)) return false;
  }
  return true;
}

// Records what a poll saw of the sockets selected on the object at index i,
// with its lock held.
void ApplyReadinessOf(const PollSet& set, nfds_t from, DWORD i, Object* object) noexcept {
  for (nfds_t k = from; k < set.Count(); ++k) {
    const pollfd& p = set.Fds()[k];
    if (p.revents != 0 && set.Owner(k) == i) RecordReadinessOfEvent(object, p.fd, set.Id(k), p.revents);
  }
}

// Records what a poll saw of the sockets in it, from the given position.
void ApplyReadiness(const PollSet& set, nfds_t from) noexcept {
  for (nfds_t k = from; k < set.Count(); ++k) {
    const pollfd& p = set.Fds()[k];
    if (p.revents != 0) RecordReadiness(p.fd, set.Id(k), p.revents);
  }
}

// The registrations of one wait, removed on every way out.
class Registrations {
 public:
  Registrations(Object* const* objects, Sleeper* sleeper) noexcept : m_objects(objects), m_sleeper(sleeper) {}
  ~Registrations() { Clear(); }
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  // With the object's lock held.
  void Add(DWORD i) noexcept {
    SleepLink& link = m_links[i];
    Object* object = m_objects[i];
    link.sleeper = m_sleeper;
    link.prev = nullptr;
    link.next = object->sleepers;
    if (object->sleepers != nullptr) object->sleepers->prev = &link;
    object->sleepers = &link;
    m_count = i + 1;
  }

  DWORD Count() const noexcept { return m_count; }

  // Unregisters from the object at index i, with its lock held.
  void Remove(DWORD i) noexcept {
    Object* object = m_objects[i];
    SleepLink& link = m_links[i];
    if (link.prev != nullptr) {
      link.prev->next = link.next;
    } else {
      object->sleepers = link.next;
    }
    if (link.next != nullptr) link.next->prev = link.prev;
  }

  // Unregisters everywhere; a wake-up that came meanwhile is taken off the
  // thread's wake pair so that the next sleep does not see it.
  void Clear() noexcept {
    for (DWORD i = 0; i < m_count; ++i) {
      Guard lock(m_objects[i]->lock);
      Remove(i);
    }
    m_count = 0;
    if (m_sleeper != nullptr && TakeWake(m_sleeper)) m_tookWake = true;
  }

  // After every Remove of a wait that marked itself woken (Awake): nothing is
  // left registered; a wake another thread sent before the mark is taken.
  void Forget(bool wakePending) noexcept {
    m_count = 0;
    m_sleeper->woken.store(wakePending, std::memory_order_release);
    if (TakeWake(m_sleeper)) m_tookWake = true;
  }

  // Whether a wake was taken off the pair.
  bool TookWake() const noexcept { return m_tookWake; }

 private:
  Object* const* m_objects;
  Sleeper* m_sleeper;
  SleepLink m_links[MAXIMUM_WAIT_OBJECTS];
  DWORD m_count = 0;
  bool m_tookWake = false;
};

// Whether the calling thread would get the object now; its lock held.
bool Acquirable(const Object* object, std::uint64_t self) noexcept {
  return Ready(object) || (object->kind == Kind::Mutex && object->owner == self);
}

// Takes the first object, in index order, that the calling thread can have
// now; its index, or -1. Abandoned is set for an abandoned mutex.
int TakeFirst(Object* const* objects, DWORD count, std::uint64_t self, bool& abandoned) noexcept {
  for (DWORD i = 0; i < count; ++i) {
    Guard lock(objects[i]->lock);
    if (TryAcquire(objects[i], self, abandoned)) return static_cast<int>(i);
  }
  return -1;
}

// The time of one wait. The clock is read once at the start and again only
// after a sleep that ended early with nothing to take.
class WaitClock {
 public:
  explicit WaitClock(DWORD milliseconds) noexcept : m_infinite(milliseconds == INFINITE) {
    if (m_infinite) return;
    m_now = NowNanoseconds();
    m_end = m_now + static_cast<std::int64_t>(milliseconds) * 1000000;
  }

  // The next sleep's timeout; last tells that it runs to the wait's end.
  timespec NextSleep(bool& last) const noexcept {
    last = !m_infinite && m_end - m_now <= kCheckedSleep;
    if (!last) return timespec{0, static_cast<long>(kCheckedSleep)};
    return SleepFor(m_end - m_now);
  }

  // After a sleep that took nothing: a last sleep that timed out ended the
  // wait (within its trimmed margin), any other reads the clock.
  bool Over(bool lastTimedOut) noexcept {
    if (m_infinite) return false;
    if (lastTimedOut) return true;
    m_now = NowNanoseconds();
    return m_now >= m_end;
  }

 private:
  bool m_infinite;
  std::int64_t m_now = 0;
  std::int64_t m_end = 0;
};

// Reference, scan and register, in one hold of each object's lock in index
// order, so that no change of state between looking and sleeping goes
// unseen. The first round takes the references the caller drops. Gathers the
// sockets to poll; registers only while nothing is ready. False with the last
// error.
bool ScanRound(Object* const* objects, DWORD count, DWORD& referenced, std::uint64_t self, bool registering,
               Registrations& registered, PollSet& set, bool& anyReady) noexcept {
  anyReady = false;
  for (DWORD i = 0; i < count; ++i) {
    Guard lock(objects[i]->lock);
    if (i == referenced) {
      // A closed one is dropped by the caller, outside its lock.
      if (!AddReference(objects[i])) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      ++referenced;
      if (!objects[i]->open.load(std::memory_order_acquire)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
    }
    anyReady = anyReady || Acquirable(objects[i], self);
    if (!AddWatches(set, objects[i], i)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    if (registering && !anyReady) registered.Add(i);
  }
  return true;
}

// Takes what can be had without sleeping. The sockets are polled first, so
// that a datagram already there signals its event before the objects are
// taken in index order.
int TakeNow(Object* const* objects, DWORD count, std::uint64_t self, const PollSet& set, bool anyReady,
            bool& abandoned) noexcept {
  if (anyReady && set.Count() > 0 && ::poll(set.Fds(), set.Count(), 0) > 0) ApplyReadiness(set, 0);
  return TakeFirst(objects, count, self, abandoned);
}

// Leaves every object, records what the poll saw of its sockets and takes
// the first that can be had, in one hold of each lock in index order, so a
// datagram that was there when the wait began costs one pass before the
// poll and one after. Marks the sleeper awake first, so what this records
// wakes no one through its own pair; wakePending tells whether another
// thread had woken it.
int Account(Object* const* objects, DWORD count, std::uint64_t self, const PollSet& set,
            Registrations& registered, Sleeper* sleeper, bool& wakePending, bool& abandoned) noexcept {
  wakePending = sleeper != nullptr && sleeper->woken.exchange(true, std::memory_order_acq_rel);
  int taken = -1;
  for (DWORD i = 0; i < count; ++i) {
    Guard lock(objects[i]->lock);
    if (i < registered.Count()) registered.Remove(i);
    ApplyReadinessOf(set, 0, i, objects[i]);
    if (taken < 0 && TryAcquire(objects[i], self, abandoned)) taken = static_cast<int>(i);
  }
  if (sleeper != nullptr) registered.Forget(wakePending);
  return taken;
}

// Whether the pair still works after a sleep: its read end neither gone nor
// hung up (the write end closed), and readable exactly when a wake came and
// its byte was found there. A wake whose byte is missing went to a number
// the host took over.
bool PairWorks(short revents, bool wakePending, bool tookWake) noexcept {
  if ((revents & (POLLNVAL | POLLHUP | POLLERR)) != 0) return false;
  return tookWake || (!wakePending && (revents & POLLIN) == 0);
}

// The calling thread's sleeper with a new pair, or null without one; the
// wait goes on either way, so the reason is not left behind.
Sleeper* MakeSleeper() noexcept {
  const DWORD kept = GetLastError();
  Sleeper* sleeper = ThisThreadSleeper(true);
  if (sleeper == nullptr) SetLastError(kept);
  return sleeper;
}

// The objects are those of the handles, looked up but not yet referenced:
// the first round takes a reference to each, under the lock under which it
// looks at it, and referenced tells the caller how many it holds.
DWORD WaitReferenced(Object* const* objects, DWORD count, DWORD milliseconds, DWORD& referenced) noexcept {
  WaitClock clock(milliseconds);
  const std::uint64_t self = ThreadId();
  PollSet set;
  // A thread's first wait only looks before it makes its wake pair; a thread
  // that cannot make one sleeps unregistered, as briefly as any sleep.
  Sleeper* sleeper = ThisThreadSleeper(false);
  bool pairTried = sleeper != nullptr;
  bool expired = false;
  for (;;) {
    Registrations registered(objects, sleeper);
    set.Clear();
    bool anyReady = false;
    if (!ScanRound(objects, count, referenced, self, sleeper != nullptr && !expired, registered, set, anyReady)) {
      return WAIT_FAILED;
    }
    bool abandoned = false;
    if (anyReady || expired || !pairTried) {
      registered.Clear();
      const int taken = TakeNow(objects, count, self, set, anyReady, abandoned);
      if (taken >= 0) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(taken);
      if (expired) return WAIT_TIMEOUT;
      if (!pairTried) {
        pairTried = true;
        sleeper = MakeSleeper();
      }
      continue;  // taken by another thread meanwhile, or the first sleep
    }
    // The wake pair goes after the sockets: a poll that finds a socket ready
    // first (the answer already there) polls the rest without entering their
    // wait queues, which the pair's read end in front would have cost.
    const nfds_t wakeAt = set.Count();
    if (sleeper != nullptr && !set.Add(sleeper->readFd, 0, kNoOwner)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    bool last = false;
    const timespec timeout = clock.NextSleep(last);
    const int polled = ppoll(set.Fds(), set.Count(), &timeout, nullptr);
    if (polled < 0 && errno != EINTR && errno != EAGAIN) {
      const DWORD error = PosixErrors::FromSystemErrno(errno);
      registered.Clear();
      SetLastError(error);
      return WAIT_FAILED;
    }
    bool wakePending = false;
    const int taken = Account(objects, count, self, set, registered, sleeper, wakePending, abandoned);
    if (sleeper != nullptr && !PairWorks(set.Fds()[wakeAt].revents, wakePending, registered.TookWake())) {
      // Its numbers are closed only where they still are ours.
      DropWakePair(sleeper);
      sleeper = MakeSleeper();
    }
    if (taken >= 0) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(taken);
    expired = clock.Over(last && polled == 0);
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
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupAny(handles[i]);
    if (objects[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  DWORD referenced = 0;
  const DWORD result = WaitReferenced(objects, count, milliseconds, referenced);
  // After the thread's exit hook nothing would close the pair.
  if (ThisThreadExited()) {
    if (Sleeper* sleeper = ThisThreadSleeper(false)) DropWakePair(sleeper);
  }
  // Neither leaves the last-error value changed.
  for (DWORD i = 0; i < referenced; ++i) Unreference(objects[i]);
  return result;
}

}  // namespace
}  // namespace PosixKernel

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForMultipleObjects)) return Seam::Fail<DWORD>(*f);
  return PosixKernel::Wait(count, handles, waitAll, milliseconds);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WaitForSingleObject)) return Seam::Fail<DWORD>(*f);
  return PosixKernel::Wait(1, &object, FALSE_, milliseconds);
}

}  // namespace Os
