/*
 * QELClient: learns which public IPv4 address and UDP port a NAT maps one of
 * the host's UDP sockets to, with one classic STUN binding request (RFC 3489,
 * no magic cookie).
 *
 * The five functions that a client is used through return 1 on success and
 * 0 on failure. The reason for a failure is the calling thread's last-error
 * value: GetLastError() on Windows, QELC_GetLastError() elsewhere. Several
 * failures set no value of their own (an unknown handle, for one), so clear
 * it before a call whose reason you want to read. Any thread may call any
 * function.
 *
 * Usage:
 *   uint64_t client;
 *   if (QELC_Init(QELC_INTERFACE_VERSION, &client)) {
 *     uint32_t address; uint16_t port;
 *     if (QELC_GetAddress(client, server, 3478, sock, &address, &port)) ...
 *     QELC_Free(client);
 *   }
 */
#ifndef QELCLIENT_H
#define QELCLIENT_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
#define QELC_CALL __stdcall
#if defined(QELC_BUILDING_LIBRARY)
#define QELC_API
#else
#define QELC_API __declspec(dllimport)
#endif
/* UTF-16 text and a Windows Sockets SOCKET. */
typedef wchar_t QELC_WCHAR;
typedef uintptr_t QELC_SOCKET;
#define QELC_INVALID_SOCKET ((QELC_SOCKET)~(QELC_SOCKET)0)
#else
#if !defined(__cplusplus)
#include <uchar.h>
#endif
#define QELC_CALL
#if defined(QELC_BUILDING_LIBRARY)
#define QELC_API __attribute__((visibility("default")))
#else
#define QELC_API
#endif
/* UTF-16 text and a file descriptor. */
typedef char16_t QELC_WCHAR;
typedef int QELC_SOCKET;
#define QELC_INVALID_SOCKET (-1)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The only version QELC_Init accepts. */
enum { QELC_INTERFACE_VERSION = 15 };
/* The version of the library that this header comes with. */
#define QELC_VERSION_STRING "1.0.0"

/* Last-error values a host may see, as one list: QELC_RESULT_CODES(X)
 * expands X(name, value, meaning) once per code, and the enum below, the
 * helpers QELC_ErrorName and QELC_ErrorMeaning and any table of your own
 * can be built from it. Codes with bit 29 set are the library's own; the
 * others are Windows codes, the same numbers on every platform (on Linux the
 * socket errors are translated from errno). QELC_ERROR_NO_ANSWER also covers
 * answers that were all dropped: another transaction ID, incomplete or
 * malformed (such as an unknown attribute the classic rules require
 * understanding of), or error answers with code 420. */
#define QELC_RESULT_CODES(X) \
  X(QELC_ERROR_FILE_NOT_FOUND, 2, "a system call of the library found no such file") \
  X(QELC_ERROR_TOO_MANY_OPEN_FILES, 4, "the process has no file descriptor left for the library") \
  X(QELC_ERROR_ACCESS_DENIED, 5, \
    "a system call of the library was refused permission, such as by a seccomp filter") \
  X(QELC_ERROR_INVALID_HANDLE, 6, "one of the library's own kernel objects was unusable") \
  X(QELC_ERROR_NOT_ENOUGH_MEMORY, 8, "the request could not be built") \
  X(QELC_ERROR_NOT_SUPPORTED, 50, "the system lacks a call the library uses") \
  X(QELC_ERROR_INVALID_PARAMETER, 87, \
    "an argument was refused: a null pointer, a version other than 15 or QELC_INVALID_SOCKET") \
  X(QELC_ERROR_INTERNAL_ERROR, 1359, \
    "the client's lock is broken or the library met a result it has no other code for") \
  X(QELC_ERROR_INTERRUPTED, 0x20010002, \
    "QELC_Shutdown was called on this client, during this request or before it") \
  X(QELC_ERROR_NO_ANSWER, 0x20010003, \
    "no usable answer to nine sends in 9.5 s: nothing came back, or only answers the classic rules reject") \
  /* Socket calls. */ \
  X(QELC_WSAEINTR, 10004, "a socket call was interrupted") \
  X(QELC_WSAEACCES, 10013, \
    "a socket call was refused permission, such as every send to a broadcast address without SO_BROADCAST") \
  X(QELC_WSAEFAULT, 10014, "a socket call was given a bad address") \
  X(QELC_WSAEINVAL, 10022, "a socket call found the socket unusable") \
  X(QELC_WSAEMFILE, 10024, "the process has no descriptor left for a socket call") \
  X(QELC_WSAEWOULDBLOCK, 10035, \
    "not a result of a request: a socket reported readable with nothing to read is passed over") \
  X(QELC_WSAEINPROGRESS, 10036, "a socket call found another operation in progress on the socket") \
  X(QELC_WSAEALREADY, 10037, "a socket call found an operation already under way on the socket") \
  X(QELC_WSAENOTSOCK, 10038, "the socket argument is not a socket, or the socket was closed during the request") \
  X(QELC_WSAEDESTADDRREQ, 10039, "a send on the socket had no destination") \
  X(QELC_WSAEMSGSIZE, 10040, "a datagram longer than 2048 bytes arrived on the socket") \
  X(QELC_WSAEPROTOTYPE, 10041, \
    "the socket is not a datagram socket (a stream or raw one): nothing was sent, read or changed") \
  X(QELC_WSAENOPROTOOPT, 10042, "a socket option the library sets is not available on the socket") \
  X(QELC_WSAEPROTONOSUPPORT, 10043, "the socket's protocol is not supported for the call") \
  X(QELC_WSAESOCKTNOSUPPORT, 10044, "the socket type is not supported for the call") \
  X(QELC_WSAEOPNOTSUPP, 10045, "the socket does not support the operation") \
  X(QELC_WSAEPFNOSUPPORT, 10046, "the socket's protocol family is not supported for the call") \
  X(QELC_WSAEAFNOSUPPORT, 10047, "a datagram came from a sender that is not IPv4") \
  X(QELC_WSAEADDRINUSE, 10048, "the address is already in use") \
  X(QELC_WSAEADDRNOTAVAIL, 10049, "the address is not available here") \
  X(QELC_WSAENETDOWN, 10050, "the network is down") \
  X(QELC_WSAENETUNREACH, 10051, "the server's network is unreachable") \
  X(QELC_WSAENETRESET, 10052, "the network reset the socket's traffic") \
  X(QELC_WSAECONNABORTED, 10053, "the system aborted the socket's traffic") \
  X(QELC_WSAECONNRESET, 10054, "an ICMP error, such as port unreachable, came back for an earlier datagram") \
  X(QELC_WSAENOBUFS, 10055, "the system ran out of buffer space") \
  X(QELC_WSAEISCONN, 10056, \
    "the socket is connected to another address than the server's: nothing was sent or read") \
  X(QELC_WSAENOTCONN, 10057, "a socket call needed a connected socket") \
  X(QELC_WSAESHUTDOWN, 10058, \
    "the socket was shut down: for reading, the request ends at once; for writing, no send leaves it") \
  X(QELC_WSAETIMEDOUT, 10060, "a socket call timed out") \
  X(QELC_WSAECONNREFUSED, 10061, "a socket call was refused by the peer") \
  X(QELC_WSAEHOSTUNREACH, 10065, "the server's host is unreachable") \
  X(QELC_WSANOTINITIALISED, 10093, "Windows: Winsock was ended (WSACleanup) while the socket was in use") \
  /* Name resolution. */ \
  X(QELC_WSAHOST_NOT_FOUND, 11001, "the server name does not resolve") \
  X(QELC_WSATRY_AGAIN, 11002, "the name lookup failed for now") \
  X(QELC_WSANO_RECOVERY, 11003, "the name lookup failed") \
  X(QELC_WSANO_DATA, 11004, "the name has no IPv4 address") \
  X(QELC_WSATYPE_NOT_FOUND, 10109, "the lookup refused the service type")

#define QELC_RESULT_ENUM_(name, value, meaning) name = value,
enum {
  QELC_RESULT_CODES(QELC_RESULT_ENUM_)
  /* A Binding Error Response: the base plus 100 x class + number of its
   * ERROR-CODE (400 gives 0x20020190); its reason phrase is kept for
   * QELC_GetServerErrorPhrase. */
  QELC_ERROR_SERVER_BASE = 0x20020000,
  QELC_ERROR_SERVER_FIRST = 0x20020064, /* code 100 */
  QELC_ERROR_SERVER_LAST = 0x200202BB   /* code 699 */
};
#undef QELC_RESULT_ENUM_

/* Header-only helpers, for C89 and later and C++. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define QELC_INLINE static inline
#elif defined(__GNUC__)
#define QELC_INLINE static __inline__
#elif defined(_MSC_VER)
#define QELC_INLINE static __inline
#else
#define QELC_INLINE static
#endif

/* The header's name of a last-error value ("QELC_ERROR_NO_ANSWER" for
 * 0x20010003); "QELC_ERROR_SERVER_BASE+code" for a server's error answer,
 * "(none)" for 0 and "(unknown)" for any other code of the system. Never
 * null. */
QELC_INLINE const char* QELC_ErrorName(uint32_t code) {
  switch (code) {
#define QELC_RESULT_NAME_(name, value, meaning) \
  case value: \
    return #name;
    QELC_RESULT_CODES(QELC_RESULT_NAME_)
#undef QELC_RESULT_NAME_
    case 0:
      return "(none)";
    default:
      break;
  }
  if (code >= QELC_ERROR_SERVER_FIRST && code <= QELC_ERROR_SERVER_LAST)
    return "QELC_ERROR_SERVER_BASE+code";
  return "(unknown)";
}

/* What a last-error value means, in one line without a final stop. Never
 * null. */
QELC_INLINE const char* QELC_ErrorMeaning(uint32_t code) {
  switch (code) {
#define QELC_RESULT_MEANING_(name, value, meaning) \
  case value: \
    return meaning;
    QELC_RESULT_CODES(QELC_RESULT_MEANING_)
#undef QELC_RESULT_MEANING_
    case 0:
      return "no reason of its own, such as a server name that resolved to 0.0.0.0 or an unknown handle";
    default:
      break;
  }
  if (code >= QELC_ERROR_SERVER_FIRST && code <= QELC_ERROR_SERVER_LAST)
    return "the server answered with an error; its STUN code is the value minus QELC_ERROR_SERVER_BASE";
  return "an error of the operating system, passed on unchanged";
}

/* Creates a client; *handle receives its handle, never 0. A null pointer or
 * another version than QELC_INTERFACE_VERSION fails with 87; other failures
 * set no value. */
QELC_API int QELC_CALL QELC_Init(uint32_t version, uint64_t* handle);

/* Interrupts the requests running on the client: each ends with
 * QELC_ERROR_INTERRUPTED at its next wait in which no datagram is pending,
 * or after the datagram it is reading if that is not the answer, within
 * 20 ms however busy its socket. Lasting: every later request on the client ends the same way, so one
 * whose answer is already there at its first wait still succeeds; a host
 * that wants to go on makes a new client. Returns 1 when the signal was
 * given, also on a second call. */
QELC_API int QELC_CALL QELC_Shutdown(uint64_t handle);

/* Removes the handle and returns at once; later calls with it fail as for an
 * unknown handle. A request still running on the client on another thread is
 * not interrupted: it runs to its own end, and the client is destroyed when
 * it returns. Call QELC_Shutdown first to end such a request sooner. */
QELC_API int QELC_CALL QELC_Free(uint64_t handle);

/* Sends a binding request from sock (a UDP socket, bound or not) to the
 * server and returns the mapped address and port, both in host byte order
 * (192.0.2.1 is 0xC0000201). The server is a null-terminated UTF-16 host name
 * or dotted IPv4 address, resolved to IPv4 only; the port is in host order.
 * Only a datagram socket is taken: another type fails with
 * QELC_WSAEPROTOTYPE, a UDP socket connected to another address than the
 * server's with QELC_WSAEISCONN, both before anything is sent or read.
 * Blocks the calling thread for the name lookup and up to 9.5 s: the request
 * is sent up to nine times, waiting 100, 200, 400, 800 and then 1600 ms for
 * an answer. The socket is borrowed for that time, never closed, and handed
 * back in blocking mode. It must stay open until the call returns: a socket
 * closed during the call ends it with QELC_WSAENOTSOCK at its next wait, and
 * the call then leaves the number alone (another descriptor may have it by
 * then). On failure the last-error value tells why (a server's error answer
 * gives QELC_ERROR_SERVER_BASE plus its code, and its reason phrase is kept
 * for QELC_GetServerErrorPhrase; when no send left the socket, the schedule
 * is still waited out and the last send's reason is the result); if the
 * answer came but the socket could not be handed back, the result is 0 with
 * the outputs filled and the hand-back's reason.
 *
 * What a request does to the host, on purpose and for good:
 * - The socket's event selection is replaced: the request selects FD_READ on
 *   the socket with an event of its own (WSAEventSelect, which also makes it
 *   non-blocking) and removes the selection when it returns. A selection the
 *   host had made on that socket is gone afterwards, and since Windows has
 *   no call to read an association back, it cannot be restored: a host that
 *   uses one selects again after each request.
 * - One request per socket at a time: two requests running on one socket at
 *   once replace each other's selection, and one of them then ends with
 *   QELC_ERROR_NO_ANSWER after 9.5 s. While a request runs, it reads every
 *   datagram that arrives on its socket and drops those that are not its
 *   answer, so nothing else may read it meanwhile.
 * - The server's phrase is kept byte for byte, with the padding that fills
 *   it to a multiple of four bytes (RFC 3489 pads with spaces): a padded
 *   "Unauthorized" reads back as "Unauthorized   ".
 * On Windows, loading the DLL also calls timeBeginPeriod(1), held until it
 * is unloaded (for a host linked against it, the whole life of the process),
 * and installs a first-in-line vectored exception handler and one TLS slot,
 * both removed at unload; the handler acts only on a fault inside the
 * library's own lock calls and passes every other exception on. */
QELC_API int QELC_CALL QELC_GetAddress(uint64_t handle, const QELC_WCHAR* server, uint16_t port,
                                       QELC_SOCKET sock, uint32_t* address, uint16_t* mappedPort);

/* Copies the reason phrase of the server's error answer that ended the last
 * failed request on this client, as UTF-16 with a terminator. Every request
 * that passes its argument checks clears the phrase; a failed one leaves its
 * own (none unless the server answered with an error). *size is in bytes,
 * terminator included: in, the buffer's size; out, the phrase's. A null
 * buffer asks for the size. No phrase gives size 0 and 1, writing nothing;
 * an error answer without a phrase gives size 2 (a lone terminator). A buffer
 * too small gives 0 with *size set to the size needed and the buffer
 * untouched. Sets no last-error value. */
QELC_API int QELC_CALL QELC_GetServerErrorPhrase(uint64_t handle, QELC_WCHAR* buffer, uint32_t* size);

#if !defined(_WIN32)
/* The calling thread's last-error value, which Windows keeps for itself. */
QELC_API uint32_t QELC_CALL QELC_GetLastError(void);
QELC_API void QELC_CALL QELC_SetLastError(uint32_t error);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QELCLIENT_H */
