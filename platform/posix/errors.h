// Translation of POSIX error numbers into Windows numbering. The table itself
// is in errors.cpp.
#pragma once

#include "platform/os_random.h"
#include "platform/os_types.h"

namespace Os::PosixErrors {

// errno of a kernel-object or file call as a Win32 error code.
DWORD FromSystemErrno(int error) noexcept;

// errno of a socket call as a Windows Sockets error code.
DWORD FromSocketErrno(int error) noexcept;

// errno of a receive on a datagram socket: as FromSocketErrno, except that the
// ICMP port-unreachable of an earlier send reads as WSAECONNRESET, as Windows
// reports it there.
DWORD FromDatagramReceiveErrno(int error) noexcept;

// getaddrinfo/getnameinfo result code; error is errno for EAI_SYSTEM.
DWORD FromAddrInfoError(int code, int error) noexcept;

// The failures of the calls that return an HRESULT, in Windows' numbers.
constexpr HRESULT kResultInvalidArgument = static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
constexpr HRESULT kResultOutOfMemory = static_cast<HRESULT>(0x8007000Eu);      // E_OUTOFMEMORY
constexpr HRESULT kResultFailed = static_cast<HRESULT>(0x80004005u);           // E_FAIL

}  // namespace Os::PosixErrors
