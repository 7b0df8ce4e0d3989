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
import time
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Protocol, Set, Tuple, TypeVar, Union

from . import _errors, _signals
from ._errors import (BadArgumentError, CancelledError, RequestTimeout, ResolutionError, SocketBusyError,
                      error_for)
from ._library import INTERFACE_VERSION, PathArg, from_wide, load, wide

if TYPE_CHECKING:
    from ._library import Wide


class SupportsFileno(Protocol):
    """A socket.socket, an asyncio transport's socket, or another with fileno()."""

    def fileno(self) -> int: ...


SocketArg = Union[SupportsFileno, int]
# A call's result: success, the last-error value, the address and the port.
_Outcome = Tuple[bool, int, int, int]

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


def where(server: Any, port: Any) -> str:
    """``server:port`` as a message starts, for arguments of any type."""
    host = server if isinstance(server, str) else repr(server)
    number = port if isinstance(port, int) and not isinstance(port, bool) else repr(port)
    return f"{host}:{number}"


def _refused(server: Any, port: Any, text: str, kind: type = BadArgumentError) -> BadArgumentError:
    e: BadArgumentError = kind(f"{where(server, port)}: {text}")
    e.server = server if isinstance(server, str) else None
    e.port = port if isinstance(port, int) and not isinstance(port, bool) else None
    return e


def _socket_value(sock: Any, server: Any, port: Any) -> int:
    if isinstance(sock, bool):
        raise _refused(server, port, "sock must be a socket or a descriptor, not a bool")
    if isinstance(sock, int):
        value = sock
    elif hasattr(sock, "fileno"):
        try:
            value = operator.index(sock.fileno())
        except (OSError, ValueError, TypeError) as e:
            raise _refused(server, port, f"sock has no usable descriptor: {e}") from None
    else:
        raise _refused(server, port, f"sock must be a socket or a descriptor, not {type(sock).__name__}")
    # The library takes any socket, but over TCP no answer can come: it would
    # wait out the whole 9.5 s and report "no answer".
    kind = getattr(sock, "type", None) if not isinstance(sock, int) else None
    if isinstance(kind, int) and kind != socket.SOCK_DGRAM:
        raise _refused(server, port, f"sock must be a UDP socket, not {kind!r}")
    family = getattr(sock, "family", None) if not isinstance(sock, int) else None
    if family == socket.AF_INET6:
        raise _refused(server, port, "sock is an IPv6 socket: the library speaks IPv4 only")
    if value < 0 or value > _SOCKET_MAX:
        raise _refused(server, port, "the socket is closed or not a valid descriptor")
    return value


def _server_text(server: Any, port: Any) -> Wide:
    if not isinstance(server, str):
        raise _refused(server, port, f"server must be a str, not {type(server).__name__}")
    if not server:
        raise _refused(server, port, "the server name is empty")
    if "\0" in server:
        raise _refused(server, port, "the server name contains a null character")
    # Checked here, since the resolver would take "host:port" whole and an
    # IPv6 literal would fail as a name without an IPv4 address.
    if "[" in server or "]" in server or server.count(":") > 1:
        raise _refused(server, port, "the library speaks IPv4 only: give a host name or a dotted IPv4 "
                                     "address, and the port apart")
    host, colon, tail = server.partition(":")
    if colon and tail.isdigit() and host:
        raise _refused(server, port, f"the server {server!r} carries a port: pass the host and the port "
                                     f"apart, as get_address(sock, {host!r}, {int(tail)})")
    if colon:
        raise _refused(server, port, "a server name holds no ':'")
    try:
        return wide(server)
    except UnicodeEncodeError:
        raise _refused(server, port, "the server name is not valid Unicode text") from None


def _port_value(port: Any, server: Any) -> int:
    if isinstance(port, bool):
        raise _refused(server, port, "port must be an int, not a bool")
    try:
        value = operator.index(port)
    except TypeError:
        raise _refused(server, port, f"port must be an int, not {type(port).__name__}") from None
    if not 1 <= value <= 65535:
        raise _refused(server, port, f"port {value} is outside 1 to 65535")
    return value


def checked(sock: Any, server: Any, port: Any, timeout: Any) -> Tuple[int, Wide, int, Optional[float]]:
    """The arguments as the library takes them; BadArgumentError, starting server:port, if not."""
    return (_socket_value(sock, server, port), _server_text(server, port), _port_value(port, server),
            _timeout_value(timeout, server, port))


# Descriptors that a request of this process is running on: the library
# serves one request per socket at a time.
_busy: Set[int] = set()
_busy_lock = threading.Lock()


def claim(value: int, server: str, port: int) -> None:
    """Marks the socket in use, or raises SocketBusyError."""
    with _busy_lock:
        if value not in _busy:
            _busy.add(value)
            return
    raise _refused(server, port, f"another request is running on this socket (descriptor {value}); "
                                 "the library serves one request per socket at a time", SocketBusyError)


def release(value: int) -> None:
    with _busy_lock:
        _busy.discard(value)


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


def _timeout_value(timeout: Any, server: Any, port: Any) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise _refused(server, port, f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not math.isfinite(timeout) or timeout <= 0:
        raise _refused(server, port, f"timeout must be a positive number of seconds, not {timeout!r}")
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
        # The main thread's calls run on an instance of their own, so that a
        # signal that shuts one down leaves the other threads' requests be.
        self._main: Optional[int] = None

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
        retransmissions; :meth:`shutdown` on another thread ends it sooner,
        and so does a signal on the main thread: Ctrl-C raises
        :class:`KeyboardInterrupt` within milliseconds, once the library's
        call has returned (a handler that raises nothing lets the request
        start again). With ``timeout`` (seconds) the call ends on its own
        once that has passed, raising :class:`RequestTimeout`; such a call
        runs on a library instance of its own, so the client stays usable
        after it. The timeout ends the wait for an answer: a name resolution
        that is slower is not cut short, and an answer that is already there
        when the time runs out is still returned.

        One request per socket at a time: a second one on a socket that a
        request of this process is using raises :class:`SocketBusyError` at
        once. While the call runs, the library reads every datagram that
        reaches the socket and keeps none but its answer, queued ones
        included: take the mapping on a socket of its own, or before the
        application's own traffic starts.

        The library hands the descriptor back in blocking mode; the package
        then sets the descriptor's own mode again (O_NONBLOCK read before the
        call), so a non-blocking socket stays non-blocking. On Windows, where
        a socket's mode cannot be read, only a :class:`socket.socket` gets its
        timeout back; a bare ``SOCKET`` comes back blocking.

        Do not read from the socket elsewhere while the call runs (an asyncio
        transport's reader, say): whoever reads first gets the answer. For
        asyncio use :func:`qelclient.aio.get_address`, which pauses it.

        Raises a :class:`QelcError` subclass for every failure, its message
        starting with ``server:port`` and naming the code and its meaning:
        see :func:`qelclient.error_for` for which code gives which.
        """
        value, name, port, seconds = checked(sock, server, port, timeout)
        with self._lock:
            handle = self._handle
            shut_down = self._shut_down
        if handle is None:
            raise _refused(server, port, "the client is closed")
        # The library ends a later request only at a wait with no datagram
        # pending, so one whose answer is already there (loopback, a LAN)
        # would still succeed; shutdown is meant to be final.
        if shut_down:
            raise _aimed(CancelledError(f"{server}:{port}: the client was shut down: "
                                        f"{_errors.describe(_errors.ERROR_INTERRUPTED)}",
                                        _errors.ERROR_INTERRUPTED), server, port)
        claim(value, server, port)
        try:
            if seconds is not None:
                return self._timed_request(sock, value, name, server, port, seconds)
            if threading.current_thread() is threading.main_thread():
                return self._main_request(sock, value, name, server, port)
            return self.request_on(handle, sock, value, name, server, port)
        finally:
            release(value)

    def _main_handle(self) -> int:
        with self._lock:
            if self._main is None:
                self._main = self._new_handle()
                if self._shut_down:
                    self._lib.shutdown(self._main)
            return self._main

    def _main_request(self, sock: SocketArg, value: int, name: Wide, server: str, port: int) -> Mapping:
        while True:
            handle = self._main_handle()
            guard = _signals.arm(self._lib, handle)
            try:
                outcome = self._call(handle, sock, value, name, port)
            finally:
                if _signals.disarm(guard):
                    # Shut down for good: the next call makes a new instance.
                    with self._lock:
                        if self._main == handle:
                            self._main = None
                    self._lib.free(handle)
            # The signal's handler has run by now and raised nothing: the
            # request starts again, as a system call would after EINTR.
            if guard is not None and guard.signalled and not outcome[0] and not self._shut_down \
                    and outcome[1] == _errors.ERROR_INTERRUPTED:
                continue
            return self._outcome(handle, outcome, server, port)

    def _timed_request(self, sock: SocketArg, value: int, name: Wide, server: str, port: int,
                       seconds: float) -> Mapping:
        deadline = time.monotonic() + seconds
        while True:
            handle = self._new_handle()
            expired = threading.Event()

            def expire(handle: int = handle, expired: threading.Event = expired) -> None:
                expired.set()
                self._lib.shutdown(handle)

            with self._lock:
                self._timed.add(handle)
                if self._shut_down:
                    self._lib.shutdown(handle)
            timer = threading.Timer(max(deadline - time.monotonic(), 0.0), expire)
            timer.daemon = True
            guard = None
            try:
                timer.start()
                guard = _signals.arm(self._lib, handle)
                try:
                    outcome = self._call(handle, sock, value, name, port)
                finally:
                    _signals.disarm(guard)
                interrupted = not outcome[0] and outcome[1] == _errors.ERROR_INTERRUPTED
                if interrupted and expired.is_set() and not self._shut_down:
                    raise _aimed(RequestTimeout(f"{server}:{port}: no answer within {seconds:g} s; the "
                                                "request was cancelled", outcome[1]), server, port)
                if not (interrupted and guard is not None and guard.signalled and not self._shut_down):
                    return self._outcome(handle, outcome, server, port)
            finally:
                timer.cancel()
                with self._lock:
                    self._timed.discard(handle)
                # Handles are never issued twice, so a timer that fires late
                # meets an unknown handle and does nothing.
                self._lib.free(handle)

    def request_on(self, handle: int, sock: SocketArg, value: int, name: Wide, server: str,
                   port: int) -> Mapping:
        """One request on ``handle``, the socket already claimed."""
        return self._outcome(handle, self._call(handle, sock, value, name, port), server, port)

    def _call(self, handle: int, sock: SocketArg, value: int, name: Wide, port: int) -> _Outcome:
        address = ctypes.c_uint32(0)
        mapped_port = ctypes.c_uint16(0)
        lib = self._lib
        blocking = _blocking_mode(value)
        try:
            lib.clear_last_error()
            ok = lib.get_address(handle, name, port, value, ctypes.byref(address), ctypes.byref(mapped_port))
            code = lib.last_error()
        finally:
            # The descriptor comes back blocking; its owner expects its own mode.
            try:
                if blocking is not None:
                    os.set_blocking(value, blocking)
                elif isinstance(sock, socket.socket):
                    sock.settimeout(sock.gettimeout())
            except OSError:
                pass
        return bool(ok), code, address.value, mapped_port.value

    def _outcome(self, handle: int, outcome: _Outcome, server: str, port: int) -> Mapping:
        ok, code, address, mapped_port = outcome
        if ok:
            return Mapping(socket.inet_ntoa(struct.pack("!I", address)), mapped_port)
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
            handles += [h for h in (self._handle, self._main) if h is not None]
            for handle in handles:
                self._lib.shutdown(handle)

    def close(self) -> None:
        """Releases the client (``QELC_Free``); closing twice does nothing.

        Returns at once: a request still running on another thread completes
        first. Call :meth:`shutdown` before to end it sooner.
        """
        with self._lock:
            handles = [h for h in (self._handle, self._main) if h is not None]
            self._handle = self._main = None
        for handle in handles:
            self._lib.free(handle)


def get_address(sock: SocketArg, server: str, port: int = 3478, *,
                timeout: Optional[float] = None, library: PathArg = None) -> Mapping:
    """One request on a client of its own; see :meth:`Client.get_address`."""
    with Client(library) as client:
        return client.get_address(sock, server, port, timeout=timeout)
