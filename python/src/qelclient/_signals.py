"""Signals during a call on the main thread: Ctrl-C ends the library's call.

Python runs a signal's handler on the main thread between two bytecodes,
never inside a foreign call, so a handler waits for the library's call to
return, which is up to 9.5 s. While the main thread is in the library, the
interpreter's wakeup descriptor is a socket of ours: the interpreter writes
the signal's number to it from its low-level handler, and a watcher thread
then shuts down the request's library instance. The call returns within
milliseconds, the handler runs (Ctrl-C raises KeyboardInterrupt), and a
handler that raises nothing lets the request start again, as Python's own
calls do after EINTR. Bytes meant for an earlier wakeup descriptor (asyncio's)
are passed on to it.
"""

from __future__ import annotations

import os
import signal
import socket
import sys
import threading
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from ._library import Library


class Guard:
    """One call on the main thread; ``signalled`` once a signal shut it down."""

    __slots__ = ("lib", "handle", "previous", "signalled")

    def __init__(self, lib: Library, handle: int, previous: int) -> None:
        self.lib = lib
        self.handle = handle
        self.previous = previous
        self.signalled = False


class _Watcher:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.current: Optional[Guard] = None
        self.previous = -1
        self.receiver: Optional[socket.socket] = None
        self.sender: Optional[socket.socket] = None

    def start(self) -> Optional[socket.socket]:
        if self.sender is None:
            receiver, sender = socket.socketpair()
            sender.setblocking(False)
            thread = threading.Thread(target=self.watch, args=(receiver,), name="qelclient signals",
                                      daemon=True)
            thread.start()
            self.receiver, self.sender = receiver, sender
        return self.sender

    def watch(self, receiver: socket.socket) -> None:
        while True:
            try:
                data = receiver.recv(256)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                guard = self.current
                if guard is not None and not guard.signalled:
                    guard.signalled = True
                    guard.lib.shutdown(guard.handle)
                previous = guard.previous if guard is not None else self.previous
            _pass_on(previous, data)

    def reset(self) -> None:
        # A forked child has no watcher thread; it starts its own when needed.
        self.__init__()  # type: ignore[misc]


def _pass_on(fd: int, data: bytes) -> None:
    if fd == -1:
        return
    try:
        if sys.platform == "win32":
            sock = socket.socket(fileno=fd)
            try:
                sock.send(data)
            finally:
                sock.detach()
        else:
            os.write(fd, data)
    except OSError:
        pass  # full or closed: the interpreter itself drops the byte then


_watcher = _Watcher()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_watcher.reset)


def arm(lib: Library, handle: int) -> Optional[Guard]:
    """Watches for signals during a call on ``handle``; None off the main thread."""
    if threading.current_thread() is not threading.main_thread():
        return None
    with _watcher.lock:
        try:
            sender = _watcher.start()
        except OSError:
            return None  # no descriptors left: the call goes on unwatched
        if sender is None:
            return None
        try:
            previous = signal.set_wakeup_fd(sender.fileno(), warn_on_full_buffer=False)
        except (ValueError, OSError):
            return None  # not the main interpreter
        guard = Guard(lib, handle, previous)
        _watcher.current = guard
        _watcher.previous = previous
    return guard


def disarm(guard: Optional[Guard]) -> bool:
    """Ends the watch; True when a signal shut the call's instance down."""
    if guard is None:
        return False
    try:
        signal.set_wakeup_fd(guard.previous)
    except (ValueError, OSError):
        signal.set_wakeup_fd(-1)
    with _watcher.lock:
        _watcher.current = None
        return guard.signalled
