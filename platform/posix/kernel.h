// Internals shared by the POSIX kernel objects (sync.cpp) and the socket
// calls (net.cpp). Every event and mutex is a reference-counted object behind
// a handle-table slot, with an eventfd that is readable while the object is
// signalled and a waiter sleeps on it, so that a wait sleeps in one ppoll over
// all of them; a wait that need not sleep touches no eventfd.
//
// A socket selected on an event is a SocketWatch: while armed, the waits that
// include its event also poll the socket, and its first readiness records
// FD_READ, disarms the watch and signals the event. net.cpp re-arms it on each
// receive, as Windows re-enables FD_READ.
//
// The tables and the objects' state are guarded by the one kernel lock,
// which is held only for bookkeeping: no thread sleeps or makes a system call
// under it, except the eventfd write that wakes a sleeping waiter. An object's
// descriptor is closed after the lock is released, once its last reference is
// gone.
#pragma once

#include "platform/os_sync.h"

#include <cstdint>

namespace Os::PosixKernel {

struct Object;

struct SocketWatch {
  int fd = -1;
  int type = 0;               // SO_TYPE as seen at selection; 0 when not known
  std::uint64_t id = 0;       // never reused, so a stale poll result is recognised
  Object* event = nullptr;    // referenced while the watch lives
  DWORD mask = 0;             // network events selected
  bool armed = false;
  DWORD recorded = 0;         // network events seen and not yet enumerated
  bool recvErrTurnedOn = false;  // IP(V6)_RECVERR was off and we turned it on
  int recvErrLevel = 0;          // IPPROTO_IP or IPPROTO_IPV6
  int recvErrName = 0;
  SocketWatch* next = nullptr;
};

// Scoped holder of the kernel lock; releasing it closes what became
// unreferenced meanwhile.
class KernelLock {
 public:
  KernelLock() noexcept;
  ~KernelLock();
  KernelLock(const KernelLock&) = delete;
  KernelLock& operator=(const KernelLock&) = delete;
};

// The functions below need the kernel lock held.

// The event object behind a handle, or null for a handle that is not an open
// event; FindEvent adds no reference, ReferenceEvent adds one (and sets the
// last error ERROR_INVALID_HANDLE when there is none).
Object* FindEvent(HANDLE event) noexcept;
Object* ReferenceEvent(HANDLE event) noexcept;
void Unreference(Object* object) noexcept;
void SignalEvent(Object* event) noexcept;
void UnsignalEvent(Object* event) noexcept;

// The watch list. Insert takes ownership of a watch made with
// new (std::nothrow) and gives it its id; Remove unlinks it, releases its
// event and deletes it.
SocketWatch* FindWatch(int fd) noexcept;
void InsertWatch(SocketWatch* watch) noexcept;
void RemoveWatch(SocketWatch* watch) noexcept;

// Whether readiness of the socket is still to be recorded.
bool Pollable(const SocketWatch* watch) noexcept;
// Records readiness (poll's revents) of an armed watch and disarms it.
void RecordReadiness(SocketWatch* watch, short revents) noexcept;

}  // namespace Os::PosixKernel
