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
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

// The descriptors of one poll, each socket with the selection it was taken
// from; on the stack unless a wait has more than its share.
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

  bool Add(int fd, std::uint64_t id) noexcept {
    if (m_count == m_capacity && !Grow()) return false;
    m_fds[m_count] = pollfd{fd, POLLIN, 0};
    m_ids[m_count++] = id;
    return true;
  }

  pollfd* Fds() const noexcept { return m_fds; }
  std::uint64_t Id(nfds_t k) const noexcept { return m_ids[k]; }
  nfds_t Count() const noexcept { return m_count; }

 private:
  bool Grow() noexcept {
    const nfds_t grown = m_capacity * 2;
    auto* fds = static_cast<pollfd*>(std::malloc(grown * sizeof(pollfd)));
    auto* ids = static_cast<std::uint64_t*>(std::malloc(grown * sizeof(std::uint64_t)));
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

  static constexpr nfds_t kInline = 2 * MAXIMUM_WAIT_OBJECTS;
  pollfd m_inline[kInline];
  std::uint64_t m_inlineIds[kInline];
  pollfd* m_fds = m_inline;
  std::uint64_t* m_ids = m_inlineIds;
  nfds_t m_capacity = kInline;
  nfds_t m_count = 0;
};

// Adds the sockets that still wait for readiness and are selected on the
// object; its lock held.
bool AddWatches(PollSet& set, const Object* object) noexcept {
  for (const SocketWatch* w = object->watches; w != nullptr; w = w->nextOfEvent) {
    if (Pollable(w) && !set.Add(w->fd, w->id.load(std::memory_order_relaxed))) return false;
  }
  return true;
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

  // Unregisters everywhere; a wake-up that came meanwhile is taken off the
  // thread's wake pair so that the next sleep does not see it.
  void Clear() noexcept {
    for (DWORD i = 0; i < m_count; ++i) {
      Object* object = m_objects[i];
      SleepLink& link = m_links[i];
      Guard lock(object->lock);
      if (link.prev != nullptr) {
        link.prev->next = link.next;
      } else {
        object->sleepers = link.next;
      }
      if (link.next != nullptr) link.next->prev = link.prev;
    }
    m_count = 0;
    if (m_sleeper != nullptr && TakeWake(m_sleeper)) m_tookWake = true;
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

DWORD WaitReferenced(Object* const* objects, DWORD count, DWORD milliseconds) noexcept {
  const bool infinite = milliseconds == INFINITE;
  const std::int64_t end = infinite ? 0 : NowNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000;
  const std::uint64_t self = ThreadId();
  PollSet set;
  // A thread that has slept before registers from the first round on; its
  // first wait only looks before it makes its wake descriptor.
  Sleeper* sleeper = ThisThreadSleeper(false);
  bool expired = false;
  for (;;) {
    Registrations registered(objects, sleeper);
    set.Clear();
    const nfds_t sockets = sleeper != nullptr ? 1 : 0;
    if (sleeper != nullptr && !set.Add(sleeper->readFd, 0)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    // One pass notes what is ready, gathers the selected sockets and
    // registers the sleep, each under the object's lock, so that no change of
    // state goes unseen.
    bool anyReady = false;
    for (DWORD i = 0; i < count; ++i) {
      Guard lock(objects[i]->lock);
      anyReady = anyReady || Acquirable(objects[i], self);
      if (!AddWatches(set, objects[i])) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
      }
      if (sleeper != nullptr && !anyReady && !expired) registered.Add(i);
    }
    if (anyReady || expired || sleeper == nullptr) {
      registered.Clear();
      // Sockets first: a datagram that is already there signals its event
      // before the objects are taken in index order.
      if (anyReady && set.Count() > sockets && ::poll(set.Fds() + sockets, set.Count() - sockets, 0) > 0) {
        ApplyReadiness(set, sockets);
      }
      for (DWORD i = 0; i < count; ++i) {
        Guard lock(objects[i]->lock);
        bool abandoned = false;
        if (TryAcquire(objects[i], self, abandoned)) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
      if (expired) return WAIT_TIMEOUT;
      if (sleeper == nullptr) {
        sleeper = ThisThreadSleeper(true);
        if (sleeper == nullptr) return WAIT_FAILED;
      }
      continue;  // taken by another thread meanwhile, or the first sleep
    }
    // The host may have closed the pair's read end and given its number to
    // a descriptor of its own since the last sleep; that would be polled in
    // its place and no wake could reach this sleep.
    if (!OwnsReadEnd(sleeper)) {
      registered.Clear();
      DropWakePair(sleeper);
      sleeper = nullptr;
      continue;
    }
    // Whatever wakes the sleep, the next round looks at everything again.
    timespec timeout{};
    if (!infinite) timeout = SleepFor(end - NowNanoseconds());
    if (ppoll(set.Fds(), set.Count(), infinite ? nullptr : &timeout, nullptr) < 0 && errno != EINTR &&
        errno != EAGAIN) {
      const DWORD error = PosixErrors::FromSystemErrno(errno);
      registered.Clear();
      SetLastError(error);
      return WAIT_FAILED;
    }
    registered.Clear();
    // A read end that is gone, hung up (its write end was closed) or readable
    // without a wake is no longer a working pair: the next sleep gets a new
    // one, and this one's numbers are closed only where they still are ours.
    const short wake = set.Fds()[0].revents;
    if ((wake & (POLLNVAL | POLLHUP | POLLERR)) != 0 || ((wake & POLLIN) != 0 && !registered.TookWake())) {
      DropWakePair(sleeper);
      sleeper = nullptr;
    }
    ApplyReadiness(set, sockets);
    if (!infinite && NowNanoseconds() >= end) expired = true;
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
    objects[i] = ReferenceAny(handles[i]);
    if (objects[i] == nullptr) {
      while (i-- > 0) Unreference(objects[i]);
      return WAIT_FAILED;
    }
  }
  const DWORD result = WaitReferenced(objects, count, milliseconds);
  const DWORD error = GetLastError();
  // After the thread's exit hook nothing would close the pair.
  if (ThisThreadExited()) {
    if (Sleeper* sleeper = ThisThreadSleeper(false)) DropWakePair(sleeper);
  }
  for (DWORD i = 0; i < count; ++i) Unreference(objects[i]);
  SetLastError(error);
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
