"""The client: one library instance and the requests that run on it."""

from __future__ import annotations

import ctypes
import math
import operator
import os
import socket
import struct
import sys
import threading
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Protocol, Set, TypeVar, Union

from . import _errors
from ._errors import BadArgumentError, CancelledError, RequestTimeout, ResolutionError, error_for
from ._library import INTERFACE_VERSION, PathArg, from_wide, load, wide

if TYPE_CHECKING:
    from ._library import Wide


class SupportsFileno(Protocol):
    """A socket.socket, an asyncio transport's socket, or another with fileno()."""

    def fileno(self) -> int: ...


SocketArg = Union[SupportsFileno, int]

# INVALID_SOCKET is the largest SOCKET value on Windows, -1 elsewhere.
_SOCKET_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_void_p)) - 2 if sys.platform == "win32" else 2**31 - 1
# A phrase that another request on the same handle replaces between the size
# query and the copy is asked for again, a few times at most.
_PHRASE_ATTEMPTS = 4


class Mapping(NamedTuple):
    """The public address and port that the server saw the socket's request from."""

    address: str
    port: int

    def __str__(self) -> str:
        return f"{self.address}:{self.port}"


def _socket_value(sock: Any) -> int:
    if isinstance(sock, bool):
        raise BadArgumentError("sock must be a socket or a descriptor, not a bool")
    if isinstance(sock, int):
        value = sock
    elif hasattr(sock, "fileno"):
        try:
            value = operator.index(sock.fileno())
        except (OSError, ValueError, TypeError) as e:
            raise BadArgumentError(f"sock has no usable descriptor: {e}") from None
    else:
        raise BadArgumentError(f"sock must be a socket or a descriptor, not {type(sock).__name__}")
    # The library takes any socket, but over TCP no answer can come: it would
    # wait out the whole 9.5 s and report "no answer".
    kind = getattr(sock, "type", None) if not isinstance(sock, int) else None
    if isinstance(kind, int) and kind != socket.SOCK_DGRAM:
        raise BadArgumentError(f"sock must be a UDP socket, not {kind!r}")
    if value < 0 or value > _SOCKET_MAX:
        raise BadArgumentError("the socket is closed or not a valid descriptor")
    return value


def _server_text(server: Any) -> Wide:
    if not isinstance(server, str):
        raise BadArgumentError(f"server must be a str, not {type(server).__name__}")
    if not server:
        raise BadArgumentError("the server name is empty")
    if "\0" in server:
        raise BadArgumentError("the server name contains a null character")
    # "host:port" would go to the resolver whole and come back as
    # WSAHOST_NOT_FOUND; an IPv6 literal has more than one colon.
    host, colon, tail = server.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if colon and tail.isdigit() and host and ":" not in host:
        raise BadArgumentError(f"the server {server!r} carries a port: pass the host and the port apart, "
                               f"as get_address(sock, {host!r}, {int(tail)})")
    try:
        return wide(server)
    except UnicodeEncodeError:
        raise BadArgumentError("the server name is not valid Unicode text") from None


def _port_value(port: Any) -> int:
    if isinstance(port, bool):
        raise BadArgumentError("port must be an int, not a bool")
    try:
        value = operator.index(port)
    except TypeError:
        raise BadArgumentError(f"port must be an int, not {type(port).__name__}") from None
    if not 1 <= value <= 65535:
        raise BadArgumentError(f"port {value} is outside 1 to 65535")
    return value


def _blocking_mode(value: int) -> Optional[bool]:
    """The descriptor's own blocking mode (O_NONBLOCK), None where it cannot be read."""
    if sys.platform == "win32":
        return None  # Windows has no call that reads a socket's mode
    try:
        return os.get_blocking(value)
    except OSError:
        return None


def _resolves_to_any(server: str) -> bool:
    """True when the name stands for 0.0.0.0, which the library refuses without a code."""
    try:
        return socket.inet_aton(server) == b"\0\0\0\0"
    except OSError:
        pass
    # The library just resolved the same name; only this rare path asks again.
    try:
        found = socket.getaddrinfo(server, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (OSError, UnicodeError):
        return False
    return bool(found) and found[0][4][0] == "0.0.0.0"


_E = TypeVar("_E", bound=_errors.QelcError)


def _aimed(e: _E, server: str, port: int) -> _E:
    """The error with the request's server and port."""
    e.server, e.port = server, port
    return e


def _timeout_value(timeout: Any) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise BadArgumentError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not math.isfinite(timeout) or timeout <= 0:
        raise BadArgumentError(f"timeout must be a positive number of seconds, not {timeout!r}")
    return float(timeout)


class Client:
    """One client instance of the library (``QELC_Init``).

    ``library`` is the path of the shared library; without it the system's
    search finds it (``libqelclient.so.1`` on Linux, ``QELClient.dll`` on
    Windows). Raises :class:`LibraryNotFoundError` when it cannot be loaded.

    Any thread may call any method. A client is a context manager that
    closes itself on exit.
    """

    def __init__(self, library: PathArg = None) -> None:
        self._lib = load(library)
        self._lock = threading.Lock()
        self._shut_down = False
        # Instances of the timed calls that are running, so that shutdown()
        # reaches them too.
        self._timed: Set[int] = set()
        self._handle: Optional[int] = self._new_handle()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._handle is None

    @property
    def library_path(self) -> str:
        """The name or path that the library was loaded from."""
        return self._lib.path

    def _new_handle(self) -> int:
        handle = ctypes.c_uint64(0)
        self._lib.clear_last_error()
        if not self._lib.init(INTERFACE_VERSION, ctypes.byref(handle)):
            raise error_for(self._lib.last_error())
        return handle.value

    def get_address(self, sock: SocketArg, server: str, port: int = 3478, *,
                    timeout: Optional[float] = None) -> Mapping:
        """Sends one classic STUN Binding Request from ``sock`` and returns the mapping.

        ``sock`` is a UDP/IPv4 socket (a :class:`socket.socket` or its
        descriptor, a ``SOCKET`` on Windows), bound or not, which stays open
        and yours. ``server`` is a host name or dotted IPv4 address, ``port``
        the server's port.

        The call blocks for the name resolution and up to 9.5 seconds of
        retransmissions; :meth:`shutdown` on another thread ends it sooner.
        With ``timeout`` (seconds) the call ends on its own once that has
        passed, raising :class:`RequestTimeout`; such a call runs on a
        library instance of its own, so the client stays usable after it.
        The timeout ends the wait for an answer: a name resolution that is
        slower is not cut short, and an answer that is already there when
        the time runs out is still returned.

        The library hands the descriptor back in blocking mode; the package
        then sets the descriptor's own mode again (O_NONBLOCK read before the
        call), so a non-blocking socket stays non-blocking. On Windows, where
        a socket's mode cannot be read, only a :class:`socket.socket` gets its
        timeout back; a bare ``SOCKET`` comes back blocking.

        Do not read from the socket elsewhere while the call runs (an asyncio
        transport's reader, say): whoever reads first gets the answer. For
        asyncio use :func:`qelclient.aio.get_address`, which pauses it.

        Raises a :class:`QelcError` subclass for every failure: see
        :func:`qelclient.error_for` for which code gives which.
        """
        value = _socket_value(sock)
        name = _server_text(server)
        port = _port_value(port)
        seconds = _timeout_value(timeout)
        with self._lock:
            handle = self._handle
            shut_down = self._shut_down
        if handle is None:
            raise BadArgumentError("the client is closed")
        # The library ends a later request only at a wait with no datagram
        # pending, so one whose answer is already there (loopback, a LAN)
        # would still succeed; shutdown is meant to be final.
        if shut_down:
            raise _aimed(CancelledError(f"{server}:{port}: the client was shut down (0x20010002)",
                                        _errors.ERROR_INTERRUPTED), server, port)
        if seconds is None:
            return self._request(handle, sock, value, name, server, port)
        return self._timed_request(sock, value, name, server, port, seconds)

    def _timed_request(self, sock: SocketArg, value: int, name: Wide, server: str, port: int,
                       seconds: float) -> Mapping:
        handle = self._new_handle()
        expired = threading.Event()

        def expire() -> None:
            expired.set()
            self._lib.shutdown(handle)

        with self._lock:
            self._timed.add(handle)
            if self._shut_down:
                self._lib.shutdown(handle)
        timer = threading.Timer(seconds, expire)
        timer.daemon = True
        try:
            timer.start()
            return self._request(handle, sock, value, name, server, port)
        except CancelledError as e:
            if expired.is_set() and not self._shut_down:
                raise _aimed(RequestTimeout(f"{server}:{port}: no answer within {seconds:g} s; "
                                            "the request was cancelled", e.code), server, port) from None
            raise
        finally:
            timer.cancel()
            with self._lock:
                self._timed.discard(handle)
            # Handles are never issued twice, so a timer that fires late
            # meets an unknown handle and does nothing.
            self._lib.free(handle)

    def _request(self, handle: int, sock: SocketArg, value: int, name: Wide, server: str,
                 port: int) -> Mapping:
        address = ctypes.c_uint32(0)
        mapped_port = ctypes.c_uint16(0)
        lib = self._lib
        blocking = _blocking_mode(value)
        lib.clear_last_error()
        ok = lib.get_address(handle, name, port, value, ctypes.byref(address), ctypes.byref(mapped_port))
        code = lib.last_error()
        # The descriptor comes back blocking; its owner expects its own mode.
        try:
            if blocking is not None:
                os.set_blocking(value, blocking)
            elif isinstance(sock, socket.socket):
                sock.settimeout(sock.gettimeout())
        except OSError:
            pass
        if ok:
            return Mapping(socket.inet_ntoa(struct.pack("!I", address.value)), mapped_port.value)
        if code == 0 and _resolves_to_any(server):
            raise _aimed(ResolutionError(
                f"{server}:{port}: the server name resolves to 0.0.0.0, which is no server's address", 0),
                server, port)
        phrase = ""
        if code & 0xFFFF0000 == _errors.ERROR_SERVER_BASE:
            phrase = self._server_error_phrase(handle)
        raise error_for(code, phrase, server=server, port=port)

    def _server_error_phrase(self, handle: int) -> str:
        lib = self._lib
        for _ in range(_PHRASE_ATTEMPTS):
            size = ctypes.c_uint32(0)
            if not lib.get_server_error_phrase(handle, None, ctypes.byref(size)) or size.value == 0:
                return ""
            buffer = (ctypes.c_uint16 * ((size.value + 1) // 2))()
            size = ctypes.c_uint32(ctypes.sizeof(buffer))
            if lib.get_server_error_phrase(handle, buffer, ctypes.byref(size)):
                return from_wide(buffer, size.value)
        return ""

    def shutdown(self) -> None:
        """Ends the requests running on this client (``QELC_Shutdown``).

        Running calls raise :class:`CancelledError`; so does every later
        call, since the library's instance stays shut down. Meant to be
        called from another thread than the one that waits.
        """
        with self._lock:
            self._shut_down = True
            handles = list(self._timed)
            if self._handle is not None:
                handles.append(self._handle)
            for handle in handles:
                self._lib.shutdown(handle)

    def close(self) -> None:
        """Releases the client (``QELC_Free``); closing twice does nothing.

        Returns at once: a request still running on another thread completes
        first. Call :meth:`shutdown` before to end it sooner.
        """
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.free(handle)


def get_address(sock: SocketArg, server: str, port: int = 3478, *,
                timeout: Optional[float] = None, library: PathArg = None) -> Mapping:
    """One request on a client of its own; see :meth:`Client.get_address`."""
    with Client(library) as client:
        return client.get_address(sock, server, port, timeout=timeout)
