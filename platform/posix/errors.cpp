// The one translation of POSIX errors into Windows numbering, as the tables
// below give it. Everything the layers above test is here, so the same tests
// hold on every target.
#include "platform/posix/errors.h"
#include "platform/os_sync.h"

#include <cerrno>
#include <netdb.h>

namespace Os::PosixErrors {
namespace {

struct Pair {
  int from;
  DWORD to;
};

constexpr Pair kSocketTable[] = {
    {EWOULDBLOCK, WSAEWOULDBLOCK},   {EAGAIN, WSAEWOULDBLOCK},
    {EINTR, WSAEINTR},               {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},         {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},              {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},             {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},             {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},         {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},         {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},   {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT}, {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT}, {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},     {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},         {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},       {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},     {EPIPE, WSAESHUTDOWN}, 
    {ENOBUFS, WSAENOBUFS},           {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},           {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},       {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED}, {EHOSTUNREACH, WSAEHOSTUNREACH},
};

constexpr Pair kSystemTable[] = {
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},   {EBADF, ERROR_INVALID_HANDLE},
    {EACCES, ERROR_ACCESS_DENIED},       {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},      {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSYS, ERROR_NOT_SUPPORTED},       {EAGAIN, ERROR_NOT_ENOUGH_MEMORY},  // out of system resources
};

template <std::size_t N>
DWORD Look(const Pair (&table)[N], int error, DWORD fallback) {
  for (const Pair& p : table) {
    if (p.from == error) return p.to;
  }
  return fallback;
}

}  // namespace

DWORD FromSystemErrno(int error) noexcept { return Look(kSystemTable, error, ERROR_INTERNAL_ERROR); }

DWORD FromSocketErrno(int error) noexcept { return Look(kSocketTable, error, WSAEINVAL); }

DWORD FromDatagramReceiveErrno(int error) noexcept {
  return error == ECONNREFUSED ? WSAECONNRESET : FromSocketErrno(error);
}

DWORD FromAddrInfoError(int code, int error) noexcept {
  switch (code) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#if defined(EAI_NODATA)
    case EAI_NODATA: return WSANO_DATA;
#endif
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_OVERFLOW: return WSAEFAULT;
    case EAI_SYSTEM: return FromSocketErrno(error);
    default: return WSANO_RECOVERY;
  }
}

}  // namespace Os::PosixErrors
