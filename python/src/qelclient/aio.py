"""The request for asyncio: it runs off the event loop and ends with its task.

::

    import asyncio, qelclient.aio

    async def main():
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.create_datagram_endpoint(
            asyncio.DatagramProtocol, local_addr=("0.0.0.0", 0))
        mapping = await qelclient.aio.get_address(transport, "stun.example.net", 3478)
        print(mapping.address, mapping.port)

The library's call runs on a thread of its own, on a library instance of its
own. Cancelling the task (``task.cancel()``, ``asyncio.wait_for`` or
``asyncio.timeout`` running out) ends that call through ``QELC_Shutdown``;
the coroutine returns only once the thread has finished, so no call is left
running behind it and ``asyncio.run`` does not wait for one.
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading
from typing import Any, Callable, Optional, Tuple, Union

from ._client import Client, Mapping, SocketArg, _port_value, _server_text, _socket_value, _timeout_value
from ._errors import BadArgumentError
from ._library import PathArg

__all__ = ["get_address"]

_Outcome = Tuple[bool, Any]


def _transport_on(loop: asyncio.AbstractEventLoop, value: int) -> Optional[asyncio.BaseTransport]:
    """The running loop's transport that reads this descriptor, if the loop tells."""
    # asyncio's selector loops keep their transports by descriptor; other
    # loops tell nothing, and only a transport passed itself is paused there.
    transports = getattr(loop, "_transports", None)
    try:
        found = transports.get(value) if transports is not None else None
    except Exception:
        return None
    if isinstance(found, asyncio.BaseTransport) and not found.is_closing():
        return found
    return None


def _nothing() -> None:
    pass


def _pause_reading(transport: asyncio.BaseTransport) -> Callable[[], None]:
    """Stops the transport's reading for the call; gives what resumes it.

    While the library borrows the socket, a reading loop would take the
    answer away from it, or wake for a datagram that the library already
    took and block in recvfrom on the descriptor that the library has just
    handed back blocking.
    """
    try:
        if not transport.is_reading():  # type: ignore[attr-defined]
            return _nothing
        transport.pause_reading()  # type: ignore[attr-defined]
        resume: Callable[[], None] = transport.resume_reading  # type: ignore[attr-defined]
        return resume
    except (NotImplementedError, AttributeError):
        pass
    # asyncio's selector datagram transport has no pause_reading of its own
    # in Python 3.11; taking its reader off the loop and putting it back is
    # what pause_reading does for the stream transports of the same loop.
    loop = getattr(transport, "_loop", None)
    fd = getattr(transport, "_sock_fd", None)
    remove = getattr(loop, "_remove_reader", None)
    add = getattr(transport, "_add_reader", None)
    read_ready = getattr(transport, "_read_ready", None)
    if not (isinstance(fd, int) and callable(remove) and callable(add) and callable(read_ready)):
        return _nothing
    if not remove(fd):
        return _nothing

    def put_back() -> None:
        if not transport.is_closing():
            add(fd, read_ready)  # type: ignore[misc]

    return put_back


async def _until_done(done: "asyncio.Future[_Outcome]") -> _Outcome:
    # A task cancelled again while its request winds down still waits for it.
    while True:
        try:
            return await asyncio.shield(done)
        except asyncio.CancelledError:
            if done.done():
                return done.result()


async def get_address(sock: Union[SocketArg, asyncio.BaseTransport], server: str, port: int = 3478, *,
                      timeout: Optional[float] = None, library: PathArg = None) -> Mapping:
    """One request, awaited; see :meth:`qelclient.Client.get_address`.

    ``sock`` is a UDP/IPv4 socket: a datagram transport, its socket
    (``transport.get_extra_info("socket")``), a :class:`socket.socket` or a
    descriptor. While the call runs, the running loop's transport of that
    socket does not read (its protocol gets no datagram), so that the
    answer reaches the library; it reads again when the call has ended. On
    an event loop that is not asyncio's own, this is done only for a
    transport passed itself. The descriptor keeps its own blocking mode.

    Arguments are checked before anything starts, raising
    :class:`qelclient.BadArgumentError`. Cancelling the task raises
    :class:`asyncio.CancelledError` once the library's call has ended,
    within milliseconds when it was waiting for an answer (a name
    resolution that is under way is not cut short). ``timeout`` ends the
    request as :class:`qelclient.RequestTimeout` instead.
    """
    loop = asyncio.get_running_loop()
    transport: Optional[asyncio.BaseTransport] = None
    if isinstance(sock, asyncio.BaseTransport):
        transport = sock
        if transport.is_closing():
            raise BadArgumentError("the transport is closed")
        sock = transport.get_extra_info("socket")
        if sock is None:
            raise BadArgumentError("the transport has no socket")
    value = _socket_value(sock)
    _server_text(server)
    port = _port_value(port)
    _timeout_value(timeout)
    if transport is None:
        transport = _transport_on(loop, value)

    client = Client(library)
    borrowed: Any = sock
    try:
        if transport is not None and sys.platform != "win32":
            # A descriptor of its own, so that a transport closed meanwhile
            # cannot close, or hand on, the one the library is using.
            borrowed = os.dup(value)
    except OSError:
        client.close()
        raise
    resume = _pause_reading(transport) if transport is not None else _nothing
    done: "asyncio.Future[_Outcome]" = loop.create_future()

    def settle(outcome: _Outcome) -> None:
        if not done.done():
            done.set_result(outcome)

    def work() -> None:
        outcome: _Outcome
        try:
            outcome = (True, client.get_address(borrowed, server, port, timeout=timeout))
        except BaseException as e:  # handed to the waiting task
            outcome = (False, e)
        finally:
            client.close()
            if borrowed is not sock:
                os.close(borrowed)
        try:
            loop.call_soon_threadsafe(settle, outcome)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    thread = threading.Thread(target=work, name="qelclient.aio", daemon=True)
    started = False
    try:
        thread.start()
        started = True
        try:
            ok, result = await asyncio.shield(done)
        except BaseException:  # a cancel, mostly
            client.shutdown()
            await _until_done(done)
            raise
        finally:
            # Its last step was to settle the future; this ends at once.
            thread.join()
    finally:
        if not started:
            client.close()
            if borrowed is not sock:
                os.close(borrowed)
        resume()
    if ok:
        assert isinstance(result, Mapping)
        return result
    raise result
