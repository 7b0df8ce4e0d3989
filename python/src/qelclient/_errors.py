"""Exceptions raised for the library's last-error values."""

from __future__ import annotations

import errno as _errno
import os
import socket
from typing import Any, Optional, Tuple

ERROR_FILE_NOT_FOUND = 2
ERROR_TOO_MANY_OPEN_FILES = 4
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_NOT_ENOUGH_MEMORY = 8
ERROR_NOT_SUPPORTED = 50
ERROR_INVALID_PARAMETER = 87
ERROR_INTERNAL_ERROR = 1359
ERROR_INTERRUPTED = 0x20010002
ERROR_NO_ANSWER = 0x20010003
ERROR_SERVER_BASE = 0x20020000
ERROR_SERVER_FIRST = 0x20020064
ERROR_SERVER_LAST = 0x200202BB

# The header's list of codes, by value: its name and its meaning, for every
# message (tests/public holds this table to the header's QELC_RESULT_CODES).
CODES = {
    2: ("QELC_ERROR_FILE_NOT_FOUND", "a system call of the library found no such file"),
    4: ("QELC_ERROR_TOO_MANY_OPEN_FILES", "the process has no file descriptor left for the library"),
    5: ("QELC_ERROR_ACCESS_DENIED", "a system call of the library was refused permission, such as by a seccomp filter"),
    6: ("QELC_ERROR_INVALID_HANDLE", "one of the library's own kernel objects was unusable"),
    8: ("QELC_ERROR_NOT_ENOUGH_MEMORY", "the request could not be built"),
    50: ("QELC_ERROR_NOT_SUPPORTED", "the system lacks a call the library uses"),
    87: ("QELC_ERROR_INVALID_PARAMETER", "an argument was refused: a null pointer, a version other than 15 or QELC_INVALID_SOCKET"),
    1359: ("QELC_ERROR_INTERNAL_ERROR", "the client's lock is broken or the library met a result it has no other code for"),
    0x20010002: ("QELC_ERROR_INTERRUPTED", "QELC_Shutdown was called on this client, during this request or before it"),
    0x20010003: ("QELC_ERROR_NO_ANSWER", "no usable answer to nine sends in 9.5 s: nothing came back, or only answers the classic rules reject"),
    10004: ("QELC_WSAEINTR", "a socket call was interrupted"),
    10013: ("QELC_WSAEACCES", "a socket call was refused permission, such as every send to a broadcast address without SO_BROADCAST"),
    10014: ("QELC_WSAEFAULT", "a socket call was given a bad address"),
    10022: ("QELC_WSAEINVAL", "a socket call found the socket unusable"),
    10024: ("QELC_WSAEMFILE", "the process has no descriptor left for a socket call"),
    10035: ("QELC_WSAEWOULDBLOCK", "not a result of a request: a socket reported readable with nothing to read is passed over"),
    10036: ("QELC_WSAEINPROGRESS", "a socket call found another operation in progress on the socket"),
    10037: ("QELC_WSAEALREADY", "a socket call found an operation already under way on the socket"),
    10038: ("QELC_WSAENOTSOCK", "the socket argument is not a socket, or the socket was closed during the request"),
    10039: ("QELC_WSAEDESTADDRREQ", "a send on the socket had no destination"),
    10040: ("QELC_WSAEMSGSIZE", "a datagram longer than 2048 bytes arrived on the socket"),
    10041: ("QELC_WSAEPROTOTYPE", "the socket is not a datagram socket (a stream or raw one): nothing was sent, read or changed"),
    10042: ("QELC_WSAENOPROTOOPT", "a socket option the library sets is not available on the socket"),
    10043: ("QELC_WSAEPROTONOSUPPORT", "the socket's protocol is not supported for the call"),
    10044: ("QELC_WSAESOCKTNOSUPPORT", "the socket type is not supported for the call"),
    10045: ("QELC_WSAEOPNOTSUPP", "the socket does not support the operation"),
    10046: ("QELC_WSAEPFNOSUPPORT", "the socket's protocol family is not supported for the call"),
    10047: ("QELC_WSAEAFNOSUPPORT", "a datagram came from a sender that is not IPv4"),
    10048: ("QELC_WSAEADDRINUSE", "the address is already in use"),
    10049: ("QELC_WSAEADDRNOTAVAIL", "the address is not available here"),
    10050: ("QELC_WSAENETDOWN", "the network is down"),
    10051: ("QELC_WSAENETUNREACH", "the server's network is unreachable"),
    10052: ("QELC_WSAENETRESET", "the network reset the socket's traffic"),
    10053: ("QELC_WSAECONNABORTED", "the system aborted the socket's traffic"),
    10054: ("QELC_WSAECONNRESET", "an ICMP error, such as port unreachable, came back for an earlier datagram"),
    10055: ("QELC_WSAENOBUFS", "the system ran out of buffer space"),
    10056: ("QELC_WSAEISCONN", "the socket is connected to another address than the server's: nothing was sent or read"),
    10057: ("QELC_WSAENOTCONN", "a socket call needed a connected socket"),
    10058: ("QELC_WSAESHUTDOWN", "the socket was shut down: for reading, the request ends at once; for writing, no send leaves it"),
    10060: ("QELC_WSAETIMEDOUT", "a socket call timed out"),
    10061: ("QELC_WSAECONNREFUSED", "a socket call was refused by the peer"),
    10065: ("QELC_WSAEHOSTUNREACH", "the server's host is unreachable"),
    10093: ("QELC_WSANOTINITIALISED", "Windows: Winsock was ended (WSACleanup) while the socket was in use"),
    11001: ("QELC_WSAHOST_NOT_FOUND", "the server name does not resolve"),
    11002: ("QELC_WSATRY_AGAIN", "the name lookup failed for now"),
    11003: ("QELC_WSANO_RECOVERY", "the name lookup failed"),
    11004: ("QELC_WSANO_DATA", "the name has no IPv4 address"),
    10109: ("QELC_WSATYPE_NOT_FOUND", "the lookup refused the service type"),
}
NO_CODE_MEANING = "no reason of its own, such as a server name that resolved to 0.0.0.0 or an unknown handle"
SERVER_MEANING = "the server answered with an error; its STUN code is the value minus QELC_ERROR_SERVER_BASE"

# Windows Sockets names, so that a failure reads the same on every platform
# (the Linux build reports its socket errors in these numbers too).
WINSOCK_NAMES = {
    10004: "WSAEINTR",
    10009: "WSAEBADF",
    10013: "WSAEACCES",
    10014: "WSAEFAULT",
    10022: "WSAEINVAL",
    10024: "WSAEMFILE",
    10035: "WSAEWOULDBLOCK",
    10036: "WSAEINPROGRESS",
    10037: "WSAEALREADY",
    10038: "WSAENOTSOCK",
    10039: "WSAEDESTADDRREQ",
    10040: "WSAEMSGSIZE",
    10041: "WSAEPROTOTYPE",
    10042: "WSAENOPROTOOPT",
    10043: "WSAEPROTONOSUPPORT",
    10044: "WSAESOCKTNOSUPPORT",
    10045: "WSAEOPNOTSUPP",
    10046: "WSAEPFNOSUPPORT",
    10047: "WSAEAFNOSUPPORT",
    10048: "WSAEADDRINUSE",
    10049: "WSAEADDRNOTAVAIL",
    10050: "WSAENETDOWN",
    10051: "WSAENETUNREACH",
    10052: "WSAENETRESET",
    10053: "WSAECONNABORTED",
    10054: "WSAECONNRESET",
    10055: "WSAENOBUFS",
    10056: "WSAEISCONN",
    10057: "WSAENOTCONN",
    10058: "WSAESHUTDOWN",
    10059: "WSAETOOMANYREFS",
    10060: "WSAETIMEDOUT",
    10061: "WSAECONNREFUSED",
    10062: "WSAELOOP",
    10063: "WSAENAMETOOLONG",
    10064: "WSAEHOSTDOWN",
    10065: "WSAEHOSTUNREACH",
    10066: "WSAENOTEMPTY",
    10067: "WSAEPROCLIM",
    10068: "WSAEUSERS",
    10069: "WSAEDQUOT",
    10070: "WSAESTALE",
    10071: "WSAEREMOTE",
    10091: "WSASYSNOTREADY",
    10092: "WSAVERNOTSUPPORTED",
    10093: "WSANOTINITIALISED",
    10101: "WSAEDISCON",
    10102: "WSAENOMORE",
    10103: "WSAECANCELLED",
    10104: "WSAEINVALIDPROCTABLE",
    10105: "WSAEINVALIDPROVIDER",
    10106: "WSAEPROVIDERFAILEDINIT",
    10107: "WSASYSCALLFAILURE",
    10108: "WSASERVICE_NOT_FOUND",
    10109: "WSATYPE_NOT_FOUND",
    10110: "WSA_E_NO_MORE",
    10111: "WSA_E_CANCELLED",
    10112: "WSAEREFUSED",
    11001: "WSAHOST_NOT_FOUND",
    11002: "WSATRY_AGAIN",
    11003: "WSANO_RECOVERY",
    11004: "WSANO_DATA",
}

# What getaddrinfo's failures become in Windows Sockets numbering, and the
# EAI_ value of each, which socket.gaierror carries as its errno.
RESOLVER_CODES = frozenset({11001, 11002, 11003, 11004, 10109})
_RESOLVER_EAI = {11001: "EAI_NONAME", 11002: "EAI_AGAIN", 11003: "EAI_FAIL", 11004: "EAI_NODATA",
                 10109: "EAI_SERVICE"}


def _posix_errno(code: int) -> Optional[int]:
    """The errno of this platform for a Windows Sockets code, when it has one.

    WSAECONNRESET is ECONNRESET by name, whatever the two numbers are here.
    """
    name = WINSOCK_NAMES.get(code, "")
    if name.startswith("WSAE"):
        value = getattr(_errno, name[3:], None)
        return value if isinstance(value, int) else None
    eai = _RESOLVER_EAI.get(code)
    if eai is not None:
        value = getattr(socket, eai, None)
        return value if isinstance(value, int) else None
    return None


class QelcError(Exception):
    """A failure of the library; ``code`` is its numeric last-error value.

    The code is 0 for the few failures that leave no value of their own.
    ``server`` and ``port`` name where the request went (None when the error
    was built without them).
    """

    code: int
    server: Optional[str] = None
    port: Optional[int] = None

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code

    def __str__(self) -> str:
        # The message, also for the OSError subclasses, whose own form would
        # be "[Errno n] <strerror>" without the server or the code.
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> Tuple[Any, ...]:
        # Every constructor takes (message, code); the rest is state.
        return (type(self), (str(self), self.code), self.__dict__)


class _OSErrorMixin(QelcError):
    """errno and strerror for the subclasses that are also OSErrors."""

    def _set_errno(self, value: Optional[int]) -> None:
        if value is not None:
            # Attributes of OSError; the mixin is only used beside it.
            setattr(self, "errno", value)
            setattr(self, "strerror", _eai_name(value) or os.strerror(value))


def _eai_name(value: int) -> Optional[str]:
    for name in _RESOLVER_EAI.values():
        if getattr(socket, name, None) == value:
            return name
    return None


class NoAnswerError(_OSErrorMixin, TimeoutError):
    """No usable answer came before the retransmissions ran out (0x20010003).

    Also a built-in :class:`TimeoutError` (errno ETIMEDOUT). A server that is
    down, a firewall, or a server whose answers the classic rules reject
    (one that adds an unknown comprehension-required attribute, pads
    attributes, or answers only requests with the magic cookie) all end this
    way, after about 9.5 seconds.
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message, code)
        self._set_errno(_errno.ETIMEDOUT)


class CancelledError(QelcError):
    """:meth:`Client.shutdown` ended the request (0x20010002).

    Not :class:`asyncio.CancelledError`: :mod:`qelclient.aio` raises that one
    when its task is cancelled.
    """


class RequestTimeout(CancelledError, _OSErrorMixin, TimeoutError):
    """The call's own ``timeout`` ran out and ended the request.

    It is both a :class:`CancelledError` (the library's cancel ended it, code
    0x20010002) and a built-in :class:`TimeoutError` (errno ETIMEDOUT).
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message, code)
        self._set_errno(_errno.ETIMEDOUT)


class ServerError(QelcError):
    """The server answered with a Binding Error Response (0x2002xxxx).

    ``stun_code`` is its ERROR-CODE (100 to 699, 400 for a bad request) and
    ``phrase`` its reason phrase ("" when it sent none). Servers pad the
    phrase with spaces to a multiple of four bytes; it is given as sent.
    """

    stun_code: int
    phrase: str

    def __init__(self, message: str, code: int, phrase: str = "") -> None:
        super().__init__(message, code)
        self.stun_code = code - ERROR_SERVER_BASE
        self.phrase = phrase


class NetworkError(_OSErrorMixin, OSError):
    """A socket call failed; an :class:`OSError`.

    ``code`` is the Windows Sockets code (the Linux build reports its socket
    errors in these numbers too), ``winsock_name`` its name, and ``errno``
    this platform's errno of the same name (ECONNRESET for WSAECONNRESET),
    None where there is none.

    WSAECONNRESET (10054), for one, is an ICMP port-unreachable: nothing
    listens on that port, or earlier traffic of the socket drew one.
    """

    winsock_name: Optional[str]

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message, code)
        self.winsock_name = WINSOCK_NAMES.get(code)
        self._set_errno(_posix_errno(code))


# The Windows error numbers the library gives a failed system call of its own.
_SYSTEM_ERRNO = {ERROR_FILE_NOT_FOUND: "ENOENT", ERROR_TOO_MANY_OPEN_FILES: "EMFILE", ERROR_ACCESS_DENIED: "EACCES",
                 ERROR_INVALID_HANDLE: "EBADF", ERROR_NOT_SUPPORTED: "ENOSYS"}


class SystemCallError(_OSErrorMixin, OSError):
    """A system call of the library's own failed (2, 4, 5, 6, 50); an :class:`OSError`.

    ``code`` is the Windows error number, whatever the system: 4 is "too many
    open files", not EINTR. ``errno`` is this platform's errno of that
    meaning (EMFILE for 4), so that ``except OSError`` code reads it right.
    """

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message, code)
        self._set_errno(getattr(_errno, _SYSTEM_ERRNO[code], None))


class ResolutionError(_OSErrorMixin, socket.gaierror):
    """The server name could not be resolved to a usable IPv4 address.

    A :class:`socket.gaierror` (so an :class:`OSError`), whose ``errno`` is
    the resolver's EAI_ value as for :func:`socket.getaddrinfo`. The code is
    a resolver code in Windows Sockets numbering, named by ``winsock_name``:
    11001 WSAHOST_NOT_FOUND (EAI_NONAME), 11002 WSATRY_AGAIN (EAI_AGAIN),
    11003 WSANO_RECOVERY (EAI_FAIL), 11004 WSANO_DATA (EAI_NODATA) or 10109
    WSATYPE_NOT_FOUND (EAI_SERVICE). A name that resolves to 0.0.0.0 is
    refused with code 0, since the library gives no value of its own then.
    """

    winsock_name: Optional[str]

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message, code)
        self.winsock_name = WINSOCK_NAMES.get(code)
        self._set_errno(_posix_errno(code))


class BadArgumentError(QelcError, ValueError):
    """An argument was refused (87, ERROR_INVALID_PARAMETER).

    Raised by the library and by this package's own checks before a call:
    a closed socket, a port outside 1 to 65535, an empty server name, a
    server name that carries a port, an IPv6 address or socket (the library
    speaks IPv4 only), a client that is closed, a timeout that is not a
    positive number, an event loop that cannot stop reading the socket.
    """

    def __init__(self, message: str, code: int = ERROR_INVALID_PARAMETER) -> None:
        super().__init__(message, code)


class SocketBusyError(BadArgumentError):
    """Another request of this process is running on the socket (87).

    The library serves one request per socket at a time: two at once would
    take each other's answers and one would fail only after 9.5 s. The
    synchronous calls refuse the second one at once; :mod:`qelclient.aio`
    queues it behind the first unless told not to wait.
    """


class OutOfMemoryError(QelcError, MemoryError):
    """The library could not allocate what the request needs (8)."""


class InternalError(QelcError):
    """The library met a state it has no other code for (1359)."""


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded, or is not this library."""


def _value_text(code: int) -> str:
    return f"0x{code:08X}" if code >= 0x20000000 else str(code)


def describe(code: int) -> str:
    """The code's header name, value and meaning, as every message ends."""
    if code in CODES:
        name, meaning = CODES[code]
        return f"{name} ({_value_text(code)}): {meaning}"
    if code == 0:
        return f"no code (0): {NO_CODE_MEANING}"
    if ERROR_SERVER_FIRST <= code <= ERROR_SERVER_LAST:
        return f"QELC_ERROR_SERVER_BASE+{code - ERROR_SERVER_BASE} ({_value_text(code)}): {SERVER_MEANING}"
    return (f"code {_value_text(code)}: not in this package's list of the library's codes "
            "(a Windows error number, whatever the system)")


def _kind(code: int) -> type:
    if code == ERROR_NO_ANSWER:
        return NoAnswerError
    if code == ERROR_INTERRUPTED:
        return CancelledError
    if code & 0xFFFF0000 == ERROR_SERVER_BASE:
        return ServerError
    if code in RESOLVER_CODES:
        return ResolutionError
    if code in WINSOCK_NAMES:
        return NetworkError
    if code in _SYSTEM_ERRNO:
        return SystemCallError
    return {ERROR_INVALID_PARAMETER: BadArgumentError, ERROR_NOT_ENOUGH_MEMORY: OutOfMemoryError,
            ERROR_INTERNAL_ERROR: InternalError}.get(code, QelcError)


def _summary(code: int, phrase: str) -> str:
    if code & 0xFFFF0000 == ERROR_SERVER_BASE:
        stun_code = code - ERROR_SERVER_BASE
        return f"server error {stun_code}" + (f" {phrase.rstrip()!r}" if phrase.strip() else "")
    return {ERROR_NO_ANSWER: "no usable answer from the server",
            ERROR_INTERRUPTED: "the request was cancelled",
            10054: "an ICMP port unreachable came back"}.get(
        code, "cannot resolve the server name" if code in RESOLVER_CODES else "the request failed")


def error_for(code: int, phrase: str = "", *, server: Optional[str] = None,
              port: Optional[int] = None) -> QelcError:
    """The exception for a last-error value; unknown values give QelcError.

    With ``server`` and ``port`` the message starts with ``server:port`` and
    the exception keeps both.
    """
    kind = _kind(code)
    text = f"{_summary(code, phrase)}: {describe(code)}"
    message = f"{server}:{port}: {text}" if server is not None else text
    e: QelcError = kind(message, code, phrase) if kind is ServerError else kind(message, code)
    if server is not None:
        e.server, e.port = server, port
    return e
