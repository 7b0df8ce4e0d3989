// POSIX backend: WSAEventSelect and WSAEnumNetworkEvents over the socket
// watches of watch.cpp. A selection arms the socket's watch, which the waits
// of wait.cpp poll; a receive re-arms it, as Windows re-enables FD_READ.
#include "platform/posix/net_internal.h"
#include "platform/seam.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace Os::PosixNet {

// A receive re-enables FD_READ, as on Windows, whatever its outcome. No lock:
// an unselection racing with it leaves no FD_READ in the mask to poll for,
// and a new selection arms the watch itself.
void Rearm(int s) noexcept {
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch != nullptr && watch->selected.load(std::memory_order_acquire)) {
    watch->armed.store(true, std::memory_order_release);
  }
}

// The type of a selected socket, 0 when it is not selected.
int SelectedType(int s) noexcept {
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch == nullptr || !watch->selected.load(std::memory_order_acquire)) return 0;
  return watch->type.load(std::memory_order_relaxed);
}

// Ends a selection, watch lock held: the event goes, a stale poll result is
// no longer the watch's.
void Unselect(SocketWatch* watch) noexcept {
  PosixKernel::UnlinkFromEvent(watch);
  watch->mask.store(0, std::memory_order_relaxed);
  watch->armed.store(false, std::memory_order_release);
  watch->id.fetch_add(1, std::memory_order_relaxed);
  watch->recorded.store(0, std::memory_order_relaxed);
}

}  // namespace Os::PosixNet

namespace Os {

using namespace PosixNet;
using PosixKernel::Guard;
using PosixKernel::IdentityOf;
using PosixKernel::SameIdentity;

int WSAEventSelect(SOCKET s, HANDLE event, LONG networkEvents) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEventSelect)) return Seam::Fail<int>(*f);
  const KnownSocket taken = TakeKnown(s);
  const int known = taken.type;
  if (networkEvents == 0) {
    if (SocketWatch* watch = PosixKernel::FindWatch(s)) {
      Guard lock(watch->lock);
      if (watch->selected) {
        Unselect(watch);
        RestoreReceiveErrors(watch);
        RememberSelected(s, watch->type.load(std::memory_order_relaxed), watch->identified, watch->identity);
        return 0;
      }
    }
    return known != 0 || IsSocket(s) ? 0 : SOCKET_ERROR;
  }
  if (s < 0) return FailWith(WSAENOTSOCK);
  SocketWatch* watch = PosixKernel::WatchSlot(s);
  if (watch == nullptr) return SOCKET_ERROR;
  PosixKernel::FileIdentity identity{};
  if (taken.identified) {
    identity = taken.identity;
  } else if (!IdentityOf(s, identity)) {
    return FailWith(WSAENOTSOCK);
  }
  // The socket's own lock: a selection of another socket goes on meanwhile.
  Guard lock(watch->lock);
  // A selection left by a socket the host closed is not this socket's.
  if (watch->selected && !SameIdentity(watch->identity, identity)) ForgetSelection(watch);
  const int type = watch->selected ? watch->type.load(std::memory_order_relaxed) : known != 0 ? known : SocketType(s);
  if (type == 0) return FailWith(WSAENOTSOCK);
  PosixKernel::Object* object = nullptr;
  if (watch->selected) {
    // Another selection of a selected socket: the old one stays until the
    // new event is known to be good and the mode set.
    object = PosixKernel::Reference(event, PosixKernel::Kind::Event);
    if (object == nullptr) return FailWith(WSAEINVAL);
    if (!SetNonBlocking(s, true)) {
      const int error = errno;
      PosixKernel::Unreference(object);
      return Fail(error);
    }
    PosixKernel::UnlinkFromEvent(watch);
  } else {
    // A first selection checks, references and links the event in one hold
    // of its lock; no wait polls the watch before it is armed below.
    watch->fd = s;
    watch->type.store(type, std::memory_order_relaxed);
    watch->identity = identity;
    watch->identityDevice.store(identity.device, std::memory_order_relaxed);
    watch->identityInode.store(identity.inode, std::memory_order_relaxed);
    watch->identified.store(true, std::memory_order_release);
    if (PosixKernel::LinkToEventHandle(watch, event) == nullptr) return FailWith(WSAEINVAL);
    if (!SetNonBlocking(s, true)) {
      const int error = errno;
      PosixKernel::UnlinkFromEvent(watch);
      return Fail(error);
    }
    watch->recvErrTurnedOn = false;
    EnableReceiveErrors(watch);
  }
  // A new selection starts with an empty record, as on Windows.
  watch->recorded.store(0, std::memory_order_relaxed);
  watch->mask.store(static_cast<DWORD>(networkEvents), std::memory_order_relaxed);
  watch->id.fetch_add(1, std::memory_order_relaxed);
  watch->armed.store(true, std::memory_order_release);
  if (object != nullptr) PosixKernel::LinkToEvent(watch, object);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* record) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::WSAEnumNetworkEvents)) return Seam::Fail<int>(*f);
  if (record == nullptr) return FailWith(WSAEFAULT);
  SocketWatch* watch = PosixKernel::FindWatch(s);
  const bool selected = watch != nullptr && watch->selected.load(std::memory_order_acquire);
  if (!selected && !IsSocket(s)) return SOCKET_ERROR;
  PosixKernel::Object* object = nullptr;
  if (event != nullptr) {
    object = PosixKernel::LookupAny(event);
    if (object == nullptr) return FailWith(WSAEINVAL);
  }
  // What a wait has already recorded is taken, and the event reset, in one
  // hold of the event's lock, under which readiness is recorded too, so that
  // none recorded meanwhile is lost.
  auto take = [&]() noexcept {
    if (watch != nullptr && watch->selected.load(std::memory_order_relaxed)) {
      record->lNetworkEvents = static_cast<LONG>(watch->recorded.exchange(0, std::memory_order_relaxed) &
                                                 watch->mask.load(std::memory_order_relaxed));
    }
  };
  std::memset(record, 0, sizeof *record);
  if (object != nullptr) {
    if (!object->open.load(std::memory_order_acquire) ||
        object->kind.load(std::memory_order_relaxed) != PosixKernel::Kind::Event) {
      return FailWith(WSAEINVAL);
    }
    // The usual case, the socket's readiness already recorded by a wait,
    // takes no lock: the event is reset before the record is taken, so a
    // record made in between leaves the event signalled (a wake that finds
    // nothing, which a wait takes in its stride) and is never lost.
    if (!selected || !PosixKernel::Pollable(watch)) {
      object->signalled.store(false, std::memory_order_seq_cst);
      if (selected) take();
      return 0;
    }
  }
  if (!selected) return 0;
  // Readiness not yet seen by a wait is looked for and recorded now, under the
  // watch's lock and then the event's.
  std::uint64_t probed = 0;
  {
    Guard lock(watch->lock);
    if (watch->selected && PosixKernel::Pollable(watch)) probed = watch->id.load(std::memory_order_relaxed);
  }
  short revents = 0;
  if (probed != 0) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) revents = p.revents;
  }
  Guard lock(watch->lock);
  if (revents != 0 && watch->id.load(std::memory_order_relaxed) == probed) {
    PosixKernel::RecordReadinessLocked(watch, revents);
  }
  if (object == nullptr) {
    take();
    return 0;
  }
  Guard own(object->lock);
  if (!object->open.load(std::memory_order_relaxed)) return FailWith(WSAEINVAL);
  take();
  PosixKernel::UnsignalEvent(object);
  return 0;
}

}  // namespace Os
