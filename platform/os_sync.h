// Kernel objects: events, mutexes (for tests of abandoned waits) and the
// multi-object wait, with Windows semantics on every target.
#pragma once

#include "platform/os.h"

namespace Os {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD ERROR_NOT_OWNER = 288;

// Security attributes are never used by the library; the parameter keeps the
// call's shape. The POSIX backend has no named objects: a name fails with
// ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const WCHAR* name) noexcept;
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;
BOOL CloseHandle(HANDLE object) noexcept;

HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, const WCHAR* name) noexcept;
BOOL ReleaseMutex(HANDLE mutex) noexcept;

// Up to MAXIMUM_WAIT_OBJECTS handles; with waitAll false the lowest signalled
// index wins and an auto-reset event is consumed by the wait that reports it.
// A mutex whose owner thread ended without releasing it is acquired with
// WAIT_ABANDONED_0 + index. The POSIX backend sleeps in one ppoll over every
// handle and every socket selected on them; it has no waitAll (the library
// never needs it) and fails that with ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) noexcept;
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept;

void Sleep(DWORD milliseconds) noexcept;

}  // namespace Os
