/*
 * QELClient: learns which public IPv4 address and UDP port a NAT maps one of
 * the host's UDP sockets to, with one classic STUN binding request.
 *
 * Every function returns 1 on success and 0 on failure. The reason for a
 * failure is the calling thread's last-error value: GetLastError() on
 * Windows, QELC_GetLastError() elsewhere. Several failures set no value of
 * their own (an unknown handle, for one), so clear it before a call whose
 * reason you want to read.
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

/* Last-error values a host may see. Codes with bit 29 set are the library's
 * own; the others are Windows codes, the same numbers on every platform. */
enum {
  QELC_ERROR_NOT_ENOUGH_MEMORY = 8,      /* the request could not be built */
  QELC_ERROR_INVALID_PARAMETER = 87,     /* a null pointer, bad version or INVALID_SOCKET */
  QELC_ERROR_INTERNAL_ERROR = 1359,      /* broken lock, instance not initialised, unexpected result */
  QELC_ERROR_INTERRUPTED = 0x20010002,   /* QELC_Shutdown ended the request */
  QELC_ERROR_NO_ANSWER = 0x20010003,     /* the retransmissions ran out */
  /* A Binding Error Response: the base plus 100 x class + number of its
   * ERROR-CODE (400 gives 0x20020190); its reason phrase is kept for
   * QELC_GetServerErrorPhrase. */
  QELC_ERROR_SERVER_BASE = 0x20020000,
  QELC_ERROR_SERVER_FIRST = 0x20020064,  /* code 100 */
  QELC_ERROR_SERVER_LAST = 0x200202BB,   /* code 699 */

  /* Socket calls. */
  QELC_WSAEINTR = 10004,
  QELC_WSAEACCES = 10013,
  QELC_WSAEFAULT = 10014,
  QELC_WSAEINVAL = 10022,
  QELC_WSAEWOULDBLOCK = 10035,
  QELC_WSAENOTSOCK = 10038,
  QELC_WSAEMSGSIZE = 10040,
  QELC_WSAEAFNOSUPPORT = 10047,
  QELC_WSAEADDRNOTAVAIL = 10049,
  QELC_WSAENETDOWN = 10050,
  QELC_WSAENETUNREACH = 10051,
  QELC_WSAECONNRESET = 10054,            /* e.g. ICMP port unreachable */
  QELC_WSAENOBUFS = 10055,
  QELC_WSAEHOSTUNREACH = 10065,
  QELC_WSANOTINITIALISED = 10093,

  /* Name resolution. */
  QELC_WSAHOST_NOT_FOUND = 11001,
  QELC_WSATRY_AGAIN = 11002,
  QELC_WSANO_RECOVERY = 11003,
  QELC_WSANO_DATA = 11004,
  QELC_WSATYPE_NOT_FOUND = 10109
};

/* Creates a client; *handle receives its handle, never 0. */
QELC_API int QELC_CALL QELC_Init(uint32_t version, uint64_t* handle);

/* Interrupts the requests running on the client, and every later one. */
QELC_API int QELC_CALL QELC_Shutdown(uint64_t handle);

/* Releases the client. A request still running on another thread completes
 * first; call QELC_Shutdown to end it sooner. */
QELC_API int QELC_CALL QELC_Free(uint64_t handle);

/* Sends a binding request from sock to the server (host name or dotted IPv4
 * text, port in host order) and returns the mapped address and port in host
 * byte order. Blocks the calling thread; the socket is handed back open and
 * in blocking mode. */
QELC_API int QELC_CALL QELC_GetAddress(uint64_t handle, const QELC_WCHAR* server, uint16_t port,
                                       QELC_SOCKET sock, uint32_t* address, uint16_t* mappedPort);

/* Copies the reason phrase of the last server error. *size is in bytes,
 * terminator included: in, the buffer's size; out, the phrase's. A null
 * buffer asks for the size; no phrase gives size 0. */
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
