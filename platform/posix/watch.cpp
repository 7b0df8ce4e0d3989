// POSIX backend: the socket watches, one slot per descriptor number in a
// table of segments that never move, so that finding a socket's watch takes
// no lock and a selection makes no heap call after its segment exists.
#include "platform/posix/kernel.h"
#include "platform/posix/segments.h"

#include <atomic>
#include <cstdint>
#include <poll.h>

namespace Os::PosixKernel {
namespace {

// Indexed by descriptor number.
SegmentedTable<SocketWatch, 24> g_table;
std::atomic<long> g_selected{0};

// Frees the table when the library goes; a socket still selected then (a
// request the host left running) keeps it, as its lock lives there.
struct TableRelease {
  ~TableRelease() {
    if (g_selected.load() != 0) return;
    g_table.FreeAll();
  }
} g_tableRelease;

}  // namespace

void ResetWatchLocksInChild() noexcept {
  g_table.ForEach([](SocketWatch& w) { pthread_mutex_init(&w.lock, nullptr); });
}

SocketWatch* FindWatch(int fd) noexcept { return fd >= 0 ? g_table.Find(static_cast<std::uint64_t>(fd)) : nullptr; }

SocketWatch* WatchSlot(int fd) noexcept {
  SocketWatch* watch = fd >= 0 ? g_table.Make(static_cast<std::uint64_t>(fd)) : nullptr;
  if (watch == nullptr) SetLastError(WSAENOBUFS);
  return watch;
}

namespace {

// With the event's lock held, the watch linked to it: the first record of an
// armed selection disarms it; readable data or a pending error to receive
// records FD_READ and signals the event.
void Record(SocketWatch* watch, Object* event, short revents) noexcept {
  if ((watch->mask.load(std::memory_order_relaxed) & static_cast<DWORD>(FD_READ)) == 0) return;
  bool armed = true;
  if (!watch->armed.compare_exchange_strong(armed, false, std::memory_order_acq_rel)) return;
  // A stream socket that is not connected: nothing will ever be read, so stop
  // polling it. A number the host closed behind our back is reported, so that
  // the wait ends now and the receive or the caller's check finds it gone.
  if ((revents & (POLLIN | POLLERR | POLLNVAL)) == 0) return;
  watch->recorded.fetch_or(static_cast<DWORD>(FD_READ), std::memory_order_relaxed);
  SignalEvent(event);
}

}  // namespace

void RecordReadinessLocked(SocketWatch* watch, short revents) noexcept {
  if (!watch->selected.load(std::memory_order_relaxed) || !Pollable(watch)) return;
  Guard lock(watch->event->lock);
  Record(watch, watch->event, revents);
}

void RecordReadinessOfEvent(Object* event, int fd, std::uint64_t id, short revents) noexcept {
  for (SocketWatch* w = event->watches; w != nullptr; w = w->nextOfEvent) {
    if (w->fd == fd && w->id.load(std::memory_order_relaxed) == id) {
      Record(w, event, revents);
      return;
    }
  }
}

void RecordReadiness(int fd, std::uint64_t id, short revents) noexcept {
  SocketWatch* watch = FindWatch(fd);
  if (watch == nullptr) return;
  Guard lock(watch->lock);
  if (watch->id.load(std::memory_order_relaxed) == id) RecordReadinessLocked(watch, revents);
}

namespace {

// With the event's lock held.
void Link(SocketWatch* watch, Object* event) noexcept {
  watch->event = event;
  watch->prevOfEvent = nullptr;
  watch->nextOfEvent = event->watches;
  if (event->watches != nullptr) event->watches->prevOfEvent = watch;
  event->watches = watch;
  if (!watch->selected.load(std::memory_order_relaxed)) g_selected.fetch_add(1, std::memory_order_relaxed);
  watch->selected.store(true, std::memory_order_release);
}

}  // namespace

void LinkToEvent(SocketWatch* watch, Object* event) noexcept {
  Guard lock(event->lock);
  Link(watch, event);
}

Object* LinkToEventHandle(SocketWatch* watch, HANDLE handle) noexcept {
  Object* event = LookupAny(handle);
  if (event == nullptr || !AddReference(event)) return nullptr;
  {
    Guard lock(event->lock);
    if (event->open.load(std::memory_order_acquire) && event->kind.load(std::memory_order_relaxed) == Kind::Event) {
      Link(watch, event);
      return event;
    }
  }
  Unreference(event);
  return nullptr;
}

void UnlinkFromEvent(SocketWatch* watch) noexcept {
  Object* event = watch->event;
  if (event == nullptr) return;
  {
    Guard lock(event->lock);
    if (watch->prevOfEvent != nullptr) {
      watch->prevOfEvent->nextOfEvent = watch->nextOfEvent;
    } else {
      event->watches = watch->nextOfEvent;
    }
    if (watch->nextOfEvent != nullptr) watch->nextOfEvent->prevOfEvent = watch->prevOfEvent;
    watch->prevOfEvent = watch->nextOfEvent = nullptr;
    watch->event = nullptr;
  }
  if (watch->selected.load(std::memory_order_relaxed)) g_selected.fetch_sub(1, std::memory_order_relaxed);
  watch->selected.store(false, std::memory_order_release);
  Unreference(event);
}

}  // namespace Os::PosixKernel
