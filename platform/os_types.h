// Types and constants of the platform layer, in Windows numbering on every
// target. Nothing here includes a system header, so the layers above see the
// same names and values whichever backend is below.
//
// Names that POSIX headers define as macros (AF_INET, SOCK_DGRAM, FIONREAD...)
// carry a WS_ prefix here, so that a backend can include both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Os {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using HANDLE = void*;

#if defined(_WIN32)
using WCHAR = wchar_t;
using SOCKET = std::uintptr_t;
#else
using WCHAR = char16_t;
using SOCKET = int;
#endif
static_assert(sizeof(WCHAR) == 2, "wide text is UTF-16");

constexpr BOOL TRUE_ = 1;   // TRUE/FALSE are macros in too many headers
constexpr BOOL FALSE_ = 0;

constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~static_cast<SOCKET>(0));
constexpr int SOCKET_ERROR = -1;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Win32 error codes that the layers above set or test, as one list, so that
// the public header's codes can be checked against it by name.
#define QELC_OS_WIN32_ERRORS(X) \
  X(ERROR_SUCCESS, 0) \
  X(ERROR_INVALID_FUNCTION, 1) \
  X(ERROR_FILE_NOT_FOUND, 2) \
  X(ERROR_TOO_MANY_OPEN_FILES, 4) \
  X(ERROR_ACCESS_DENIED, 5) \
  X(ERROR_INVALID_HANDLE, 6) \
  X(ERROR_NOT_ENOUGH_MEMORY, 8) \
  X(ERROR_OUTOFMEMORY, 14) \
  X(ERROR_NOT_SUPPORTED, 50) \
  X(ERROR_INVALID_PARAMETER, 87) \
  X(ERROR_INSUFFICIENT_BUFFER, 122) \
  X(ERROR_ALREADY_EXISTS, 183) \
  X(ERROR_INVALID_FLAGS, 1004) \
  X(ERROR_NO_UNICODE_TRANSLATION, 1113) \
  X(ERROR_INTERNAL_ERROR, 1359) \
  X(ERROR_ARITHMETIC_OVERFLOW, 534)

// Windows Sockets error codes (the full POSIX mapping is in posix/errors.cpp).
#define QELC_OS_WINSOCK_ERRORS(X) \
  X(WSAEINTR, 10004) \
  X(WSAEBADF, 10009) \
  X(WSAEACCES, 10013) \
  X(WSAEFAULT, 10014) \
  X(WSAEINVAL, 10022) \
  X(WSAEMFILE, 10024) \
  X(WSAEWOULDBLOCK, 10035) \
  X(WSAEINPROGRESS, 10036) \
  X(WSAEALREADY, 10037) \
  X(WSAENOTSOCK, 10038) \
  X(WSAEDESTADDRREQ, 10039) \
  X(WSAEMSGSIZE, 10040) \
  X(WSAEPROTOTYPE, 10041) \
  X(WSAENOPROTOOPT, 10042) \
  X(WSAEPROTONOSUPPORT, 10043) \
  X(WSAESOCKTNOSUPPORT, 10044) \
  X(WSAEOPNOTSUPP, 10045) \
  X(WSAEPFNOSUPPORT, 10046) \
  X(WSAEAFNOSUPPORT, 10047) \
  X(WSAEADDRINUSE, 10048) \
  X(WSAEADDRNOTAVAIL, 10049) \
  X(WSAENETDOWN, 10050) \
  X(WSAENETUNREACH, 10051) \
  X(WSAENETRESET, 10052) \
  X(WSAECONNABORTED, 10053) \
  X(WSAECONNRESET, 10054) \
  X(WSAENOBUFS, 10055) \
  X(WSAEISCONN, 10056) \
  X(WSAENOTCONN, 10057) \
  X(WSAESHUTDOWN, 10058) \
  X(WSAETIMEDOUT, 10060) \
  X(WSAECONNREFUSED, 10061) \
  X(WSAEHOSTUNREACH, 10065) \
  X(WSANOTINITIALISED, 10093) \
  X(WSAHOST_NOT_FOUND, 11001) \
  X(WSATRY_AGAIN, 11002) \
  X(WSANO_RECOVERY, 11003) \
  X(WSANO_DATA, 11004) \
  X(WSATYPE_NOT_FOUND, 10109)

#define QELC_OS_ERROR_CONSTANT_(name, value) constexpr DWORD name = value;
QELC_OS_WIN32_ERRORS(QELC_OS_ERROR_CONSTANT_)
QELC_OS_WINSOCK_ERRORS(QELC_OS_ERROR_CONSTANT_)
#undef QELC_OS_ERROR_CONSTANT_
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017u;
constexpr DWORD WSA_NOT_ENOUGH_MEMORY = ERROR_NOT_ENOUGH_MEMORY;

// The codes above by name, for compile-time checks of other lists.
struct NamedError {
  const char* name;
  DWORD value;
};
#define QELC_OS_NAMED_ERROR_(name, value) NamedError{#name, value},
constexpr NamedError kNamedErrors[] = {QELC_OS_WIN32_ERRORS(QELC_OS_NAMED_ERROR_)
                                           QELC_OS_WINSOCK_ERRORS(QELC_OS_NAMED_ERROR_)};
#undef QELC_OS_NAMED_ERROR_

namespace Detail {
constexpr bool SameText(const char* a, const char* b) noexcept {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
}  // namespace Detail

// Whether name (without a prefix) is one of the codes above with that value;
// false for a name the list lacks.
constexpr bool IsNamedError(const char* name, DWORD value) noexcept {
  for (const NamedError& e : kNamedErrors) {
    if (Detail::SameText(e.name, name)) return e.value == value;
  }
  return false;
}

// Code pages and conversion flags.
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;
constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

}  // namespace Os
