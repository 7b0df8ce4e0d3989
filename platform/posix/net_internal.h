// Internals of the POSIX socket calls, shared by the files that implement
// them by concern: net.cpp (the calls themselves), net_translate.cpp
// (addresses, flags and options between the Windows and the system
// numbering), net_errqueue.cpp (the ICMP error queue and datagram receives),
// net_resolve.cpp (name resolution), select.cpp (event selection, beside the
// watches of watch.cpp) and net_identity.cpp (socket identity and the
// call-order cache that os_net.h describes).
#pragma once

#include "platform/os_net.h"
#include "platform/posix/kernel.h"

#include <netdb.h>
#include <sys/socket.h>

namespace Os::PosixNet {

using PosixKernel::SocketWatch;

// net.cpp. Sets the Windows code of a socket errno, or the code itself, and
// returns SOCKET_ERROR.
int Fail(int error) noexcept;
int FailWith(DWORD error) noexcept;
// SO_TYPE, 0 when the descriptor is no socket.
int SocketType(int s) noexcept;
// False with WSAENOTSOCK when the descriptor is no socket.
bool IsSocket(int s) noexcept;
// One call that changes O_NONBLOCK alone; the host's other status flags stay.
bool SetNonBlocking(int s, bool on) noexcept;

// net_translate.cpp.
// Our address (Windows layout) as the system's; false with the last error set.
bool ToSystem(const SOCKADDR* address, int length, sockaddr_storage& out, socklen_t& outLength) noexcept;
// The system's address in our layout; the length needed, 0 for a family we
// do not carry.
std::size_t FromSystem(const sockaddr* address, SOCKADDR_STORAGE& out) noexcept;
// Copies a system address out to a caller's buffer; WSAEFAULT when it is too
// small, as Windows reports it.
bool CopyOut(const sockaddr_storage& address, SOCKADDR* out, int* outLength) noexcept;
int FromFamily(int family, bool& known) noexcept;
int ToFamily(int family) noexcept;
// Translated flags; false when one has no counterpart.
bool TranslateAddrInfoFlags(int ours, int& system) noexcept;
bool TranslateNameInfoFlags(int ours, int& system) noexcept;
// Socket options we carry, in their Windows numbering.
bool TranslateOption(int level, int name, int& sysLevel, int& sysName) noexcept;
bool TranslateReceiveFlags(int flags, int& sysFlags) noexcept;

// net_errqueue.cpp.
void EnableReceiveErrors(SocketWatch* watch) noexcept;
void RestoreReceiveErrors(const SocketWatch* watch) noexcept;
// An errno that an ICMP error of an earlier datagram leaves on the socket.
bool IsQueuedError(int error) noexcept;
int ReceiveDatagram(int s, char* buffer, int length, int sysFlags, SOCKADDR* from, int* fromLength) noexcept;

// select.cpp.
// A receive re-enables FD_READ, as on Windows, whatever its outcome.
void Rearm(int s) noexcept;
// The type of a selected socket, 0 when it is not selected.
int SelectedType(int s) noexcept;
// Ends a selection, watch lock held.
void Unselect(SocketWatch* watch) noexcept;

// net_identity.cpp: the call-order cache, what this thread last learned of
// one descriptor (os_net.h).
struct KnownSocket {
  int fd = -1;
  int type = 0;
  bool identified = false;
  PosixKernel::FileIdentity identity{};
};
void Remember(int s, int type) noexcept;
// What an unselection leaves known of the socket.
void RememberSelected(int s, int type, bool identified, const PosixKernel::FileIdentity& identity) noexcept;
// A fresh identity, its type not yet asked.
void RememberIdentity(int s, const PosixKernel::FileIdentity& identity) noexcept;
void Forget() noexcept;
void ForgetIfKnown(int s) noexcept;
// What is known of s, forgotten by the taking; empty for another descriptor.
KnownSocket TakeKnown(int s) noexcept;
int TakeKnownType(int s) noexcept;
// The type of a socket whose identity was just taken, when the same socket
// was selected at its number before.
bool KnownType(int s, int& type) noexcept;
// The selection of a socket that is no longer at its number ends with it;
// watch lock held.
void ForgetSelection(SocketWatch* watch) noexcept;

}  // namespace Os::PosixNet
