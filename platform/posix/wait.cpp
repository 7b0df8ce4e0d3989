// POSIX backend: the multi-object wait. A wait that finds nothing ready
// registers with each of its objects and sleeps in one ppoll over its
// thread's wake pair and the sockets selected on its events; there is no
// polling loop and no helper thread.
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
// slack, 0.1 % for a normal thread): a long sleep asks for half that much
// less, so that it ends within 0.05 % of its end either way, and its timeout
// ends the wait. A second, short sleep to make up the difference would cost a
// wake-up of its own for each wait.
constexpr std::int64_t kTrimFrom = 10000000;  // 10 ms

// Until a wait has seen its wake pair to be its own, it sleeps no longer
// than this: a read end whose number the host gave to a quiet descriptor of
// its own before the wait is the one take-over the poll cannot see, and it is
// checked when such a sleep times out. So a set event is never missed for
// longer, an infinite wait included, and a wait that ends sooner (a datagram
// answered within it) checks nothing.
constexpr std::int64_t kUncheckedSleep = 20000000;  // 20 ms

timespec SleepFor(std::int64_t left, bool& trimmed) noexcept {
  trimmed = left >= kTrimFrom;
  if (trimmed) left -= left / 2000;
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

// The objects are those of the handles, looked up but not yet referenced: the
// first pass takes a reference to each, under the lock under which it looks at
// it, and referenced tells the caller how many it holds.
DWORD WaitReferenced(Object* const* objects, DWORD count, DWORD milliseconds, DWORD& referenced) noexcept {
  const bool infinite = milliseconds == INFINITE;
  // One reading of the clock; the first sleep takes the whole limit, and the
  // clock is read again only when a sleep ended with nothing to take.
  std::int64_t now = infinite ? 0 : NowNanoseconds();
  const std::int64_t end = now + static_cast<std::int64_t>(infinite ? 0 : milliseconds) * 1000000;
  const std::uint64_t self = ThreadId();
  PollSet set;
  // A thread that has slept before registers from the first round on; its
  // first wait only looks before it makes its wake pair.
  Sleeper* sleeper = ThisThreadSleeper(false);
  bool pairChecked = false;  // made or checked during this wait
  bool expired = false;
  for (;;) {
    Registrations registered(objects, sleeper);
    set.Clear();
    // One pass notes what is ready, gathers the selected sockets and
    // registers the sleep, each under the object's lock, so that no change of
    // state goes unseen.
    bool anyReady = false;
    for (DWORD i = 0; i < count; ++i) {
      Guard lock(objects[i]->lock);
      if (i == referenced) {
        // A closed one is dropped by the caller, outside its lock.
        if (!AddReference(objects[i])) {
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
        ++referenced;
        if (!objects[i]->open.load(std::memory_order_acquire)) {
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
      }
      anyReady = anyReady || Acquirable(objects[i], self);
      if (!AddWatches(set, objects[i], i)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
      }
      if (sleeper != nullptr && !anyReady && !expired) registered.Add(i);
    }
    bool abandoned = false;
    if (anyReady || expired || sleeper == nullptr) {
      registered.Clear();
      // Sockets first: a datagram that is already there signals its event
      // before the objects are taken in index order.
      if (anyReady && set.Count() > 0 && ::poll(set.Fds(), set.Count(), 0) > 0) ApplyReadiness(set, 0);
      const int taken = TakeFirst(objects, count, self, abandoned);
      if (taken >= 0) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(taken);
      if (expired) return WAIT_TIMEOUT;
      if (sleeper == nullptr) {
        sleeper = ThisThreadSleeper(true);
        if (sleeper == nullptr) return WAIT_FAILED;
        pairChecked = true;
      }
      continue;  // taken by another thread meanwhile, or the first sleep
    }
    // The wake pair goes after the sockets: a poll that finds a socket ready
    // first (the answer already there) polls the rest without entering their
    // wait queues, which the pair's read end in front would have cost.
    const nfds_t wakeAt = set.Count();
    if (!set.Add(sleeper->readFd, 0, kNoOwner)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    timespec timeout{};
    bool trimmed = false;
    const bool capped = !pairChecked && (infinite || end - now > kUncheckedSleep);
    if (capped) {
      timeout.tv_nsec = static_cast<long>(kUncheckedSleep);
    } else if (!infinite) {
      timeout = SleepFor(end - now, trimmed);
    }
    const int polled = ppoll(set.Fds(), set.Count(), infinite && !capped ? nullptr : &timeout, nullptr);
    if (polled < 0 && errno != EINTR && errno != EAGAIN) {
      const DWORD error = PosixErrors::FromSystemErrno(errno);
      registered.Clear();
      SetLastError(error);
      return WAIT_FAILED;
    }
    // Awake: what this wait records below wakes no one through its own
    // pair. In one hold of each object's lock, in index order, the wait
    // leaves it, records what the poll saw of its sockets and tries to take
    // it, so that a datagram that was there when the wait began costs one
    // pass before the poll and one after.
    const bool wakePending = sleeper->woken.exchange(true, std::memory_order_acq_rel);
    int taken = -1;
    for (DWORD i = 0; i < count; ++i) {
      Guard lock(objects[i]->lock);
      registered.Remove(i);
      ApplyReadinessOf(set, 0, i, objects[i]);
      if (taken < 0 && TryAcquire(objects[i], self, abandoned)) taken = static_cast<int>(i);
    }
    registered.Forget(wakePending);
    // A read end that is gone, hung up (its write end was closed) or readable
    // without a wake is no longer a working pair: the next sleep gets a new
    // one, and this one's numbers are closed only where they still are ours.
    // The poll sees every such change itself, before the sleep and during it,
    // but one: a read end closed before the sleep and its number given to a
    // host descriptor that stays quiet. A sleep that timed out checks for
    // that (one fstat, on the idle path only), and the first sleep of a wait
    // is no longer than kUncheckedSleep, so that such a pair delays a wake by
    // that much at most, without a system call on the answered path.
    const short wake = set.Fds()[wakeAt].revents;
    if ((wake & (POLLNVAL | POLLHUP | POLLERR)) != 0 || ((wake & POLLIN) != 0 && !registered.TookWake()) ||
        (polled == 0 && !OwnsReadEnd(sleeper))) {
      DropWakePair(sleeper);
      sleeper = nullptr;
    } else if (polled == 0) {
      pairChecked = true;
    }
    if (taken >= 0) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(taken);
    // Whatever woke the sleep, the next round looks at everything again; a
    // trimmed sleep that timed out ended within its margin of the end.
    if (polled == 0 && trimmed) {
      expired = true;
    } else if (!infinite) {
      now = NowNanoseconds();
      if (now >= end) expired = true;
    }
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
