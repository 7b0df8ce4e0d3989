// Internals shared by the POSIX kernel objects (sync.cpp) and the socket
// calls (net.cpp). Every event and mutex is a reference-counted object behind
// a handle-table slot, with an eventfd that is readable exactly while the
// object is signalled, so that a wait sleeps in one ppoll over all of them.
//
// A socket selected on an event is a SocketWatch: while armed, the waits that
// include its event also poll the socket, and its first readiness records
// FD_READ, disarms the watch and signals the event. net.cpp re-arms it on each
// receive, as Windows re-enables FD_READ.
//
// Everything here is guarded by the one kernel lock; it is never held while a
// thread sleeps.
#pragma once

#include "platform/os_sync.h"

#include <cstdint>

namespace Os::PosixKernel {

struct Object;

struct SocketWatch {
  int fd = -1;
  Object* event = nullptr;    // referenced while the watch lives
  DWORD mask = 0;             // network events selected
  bool armed = false;
  DWORD recorded = 0;         // network events seen and not yet enumerated
  bool recvErrTurnedOn = false;  // IP(V6)_RECVERR was off and we turned it on
  int recvErrLevel = 0;          // IPPROTO_IP or IPPROTO_IPV6
  int recvErrName = 0;
  SocketWatch* next = nullptr;
};

// Scoped holder of the kernel lock.
class KernelLock {
 public:
  KernelLock() noexcept;
  ~KernelLock();
  KernelLock(const KernelLock&) = delete;
  KernelLock& operator=(const KernelLock&) = delete;
};

// The functions below need the kernel lock held.

// The event object behind a handle, with a new reference; null (last error
// ERROR_INVALID_HANDLE) for a handle that is not an open event.
Object* ReferenceEvent(HANDLE event) noexcept;
void Unreference(Object* object) noexcept;
void SignalEvent(Object* event) noexcept;
void UnsignalEvent(Object* event) noexcept;

// The watch list. Insert takes ownership of a watch made with
// new (std::nothrow); Remove unlinks it, releases its event and deletes it.
SocketWatch* FindWatch(int fd) noexcept;
void InsertWatch(SocketWatch* watch) noexcept;
void RemoveWatch(SocketWatch* watch) noexcept;

// Polls one armed watch without sleeping and records its readiness.
void PollWatch(SocketWatch* watch) noexcept;

}  // namespace Os::PosixKernel
