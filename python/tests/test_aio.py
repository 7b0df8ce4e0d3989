"""qelclient.aio against the shipped library and the bundled server on loopback."""

from __future__ import annotations

import asyncio
import os
import socket
import sys
import threading
import time
from typing import Any, Awaitable, Callable, List, Tuple

import pytest

import qelclient
import qelclient.aio
from qelclient import BadArgumentError, RequestTimeout, ServerError

LOOPBACK = "127.0.0.1"
RUNS = 40


class Recorder(asyncio.DatagramProtocol):
    """Keeps what the transport's own reader delivers."""

    def __init__(self) -> None:
        self.received: List[Tuple[bytes, Any]] = []
        self.arrived = asyncio.Event()

    def datagram_received(self, data: bytes, addr: Any) -> None:
        self.received.append((data, addr))
        self.arrived.set()


async def endpoint() -> Tuple[asyncio.DatagramTransport, Recorder]:
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_datagram_endpoint(Recorder, local_addr=(LOOPBACK, 0))
    return transport, protocol


def calls_running() -> int:
    """Requests still held by a worker, after a moment for the workers to go idle.

    A worker settles its request's future once the library's call has
    returned, and then goes idle: this waits for that last step only.
    """
    deadline = time.monotonic() + 5
    while True:
        with qelclient.aio._pools_lock:
            pools = list(qelclient.aio._pools.values())
        held = sum(pool.workers - len(pool.idle) + len(pool.queue) for pool in pools)
        if held == 0 or time.monotonic() > deadline:
            return held
        time.sleep(0.005)


def run(main: Callable[[], Awaitable[Any]], limit: float = 60) -> float:
    """asyncio.run(main()); gives how long it took. No request thread may outlive it.

    On a thread, so that a loop that blocks in recvfrom fails the test
    instead of hanging it.
    """
    outcome: dict = {}

    def body() -> None:
        started = time.monotonic()
        try:
            asyncio.run(main())
        except BaseException as e:  # handed to the test
            outcome["error"] = e
        outcome["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=body, name="event loop", daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), f"the event loop froze: asyncio.run did not return within {limit} s"
    if "error" in outcome:
        raise outcome["error"]
    assert calls_running() == 0
    return float(outcome["elapsed"])


# --- success -------------------------------------------------------------------

@pytest.mark.parametrize("form", ["transport", "transport socket", "descriptor of a transport"])
def test_a_datagram_endpoint_over_many_runs(library, stun_server, form):
    port = stun_server()

    async def main() -> None:
        transport, protocol = await endpoint()
        sock = transport.get_extra_info("socket")
        local = sock.getsockname()
        argument = {"transport": transport, "transport socket": sock,
                    "descriptor of a transport": sock.fileno()}[form]
        for _ in range(RUNS):
            mapping = await qelclient.aio.get_address(argument, LOOPBACK, port, library=library)
            assert mapping == local
            # asyncio's reader stays non-blocking and was off while the
            # library had the socket: the answers all reached the library.
            assert not os.get_blocking(sock.fileno())
            assert protocol.received == []
        # ... and it reads again afterwards.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(b"after", local)
            await asyncio.wait_for(protocol.arrived.wait(), 5)
        assert protocol.received[0][0] == b"after"
        transport.close()

    run(main)


class PausableTransport(asyncio.DatagramTransport):
    """A transport of another loop: it offers pause_reading and tells nothing else."""

    def __init__(self, sock: socket.socket, reading: bool) -> None:
        super().__init__()
        self.sock = sock
        self.reading = reading
        self.calls: List[str] = []

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return self.sock if name == "socket" else default

    def is_closing(self) -> bool:
        return False

    def is_reading(self) -> bool:
        return self.reading

    def pause_reading(self) -> None:
        self.calls.append("pause")
        self.reading = False

    def resume_reading(self) -> None:
        self.calls.append("resume")
        self.reading = True


@pytest.mark.parametrize("reading, calls", [(True, ["pause", "resume"]), (False, [])])
def test_a_transport_that_can_pause_is_paused_for_the_call(library, stun_server, reading, calls):
    port = stun_server()

    async def main() -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOOPBACK, 0))
            transport = PausableTransport(sock, reading)
            mapping = await qelclient.aio.get_address(transport, LOOPBACK, port, library=library)
            assert mapping.port == sock.getsockname()[1]
            # A transport that was not reading is left so.
            assert (transport.calls, transport.reading) == (calls, reading)

    run(main)


@pytest.mark.parametrize("blocking", [True, False])
@pytest.mark.parametrize("form", ["socket", "descriptor"])
def test_a_plain_socket_keeps_its_mode(library, stun_server, form, blocking):
    port = stun_server()

    async def main() -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOOPBACK, 0))
            sock.setblocking(blocking)
            argument = sock if form == "socket" else sock.fileno()
            for _ in range(5):
                mapping = await qelclient.aio.get_address(argument, LOOPBACK, port, library=library)
                assert mapping.port == sock.getsockname()[1]
                assert os.get_blocking(sock.fileno()) is blocking

    run(main)


def test_concurrent_requests_on_their_own_endpoints(library, stun_server):
    port = stun_server()

    async def main() -> None:
        pairs = [await endpoint() for _ in range(16)]
        mappings = await asyncio.gather(*(qelclient.aio.get_address(t, LOOPBACK, port, library=library)
                                          for t, _ in pairs))
        assert [m.port for m in mappings] == [t.get_extra_info("sockname")[1] for t, _ in pairs]
        for t, _ in pairs:
            t.close()

    run(main)


# --- cancelling ----------------------------------------------------------------

# Each canceller notes when it cancels (when its deadline ends, for those
# that set one).
async def cancel_by_task(request: Awaitable[Any], cancelled: List[float]) -> None:
    task = asyncio.ensure_future(request)
    await asyncio.sleep(0.3)
    cancelled.append(time.monotonic())
    task.cancel()
    await task


async def cancel_by_wait_for(request: Awaitable[Any], cancelled: List[float]) -> None:
    cancelled.append(time.monotonic() + 0.3)
    await asyncio.wait_for(request, 0.3)


async def left_running(request: Awaitable[Any], cancelled: List[float]) -> None:
    # asyncio.run cancels the tasks that its coroutine leaves behind.
    asyncio.ensure_future(request)
    await asyncio.sleep(0.3)
    cancelled.append(time.monotonic())


CANCELLERS = [(cancel_by_task, asyncio.CancelledError), (cancel_by_wait_for, asyncio.TimeoutError),
              (left_running, None)]
if sys.version_info >= (3, 11):
    async def cancel_by_timeout(request: Awaitable[Any], cancelled: List[float]) -> None:
        cancelled.append(time.monotonic() + 0.3)
        async with asyncio.timeout(0.3):
            await request

    CANCELLERS.append((cancel_by_timeout, TimeoutError))


@pytest.mark.parametrize("cancel, raised", CANCELLERS, ids=lambda c: getattr(c, "__name__", ""))
@pytest.mark.parametrize("form", ["transport", "socket"])
def test_cancelling_ends_the_request_at_once(library, stun_server, cancel, raised, form):
    silent = stun_server("--script", "silent")
    answering = stun_server()
    cancelled: List[float] = []

    async def main(plain: socket.socket) -> None:
        transport, protocol = await endpoint()
        argument = transport if form == "transport" else plain
        request = qelclient.aio.get_address(argument, LOOPBACK, silent, library=library)
        if raised is None:
            await cancel(request, cancelled)
            # Still running, on a descriptor of its own: closing the
            # transport does not disturb it.
            transport.close()
            return
        with pytest.raises(raised):
            await cancel(request, cancelled)
        # Milliseconds, not the 9.5 s that the request would wait.
        assert time.monotonic() - cancelled[0] < 1
        assert calls_running() == 0
        # The socket is handed back as it was and serves the next request.
        fd = transport.get_extra_info("socket").fileno() if form == "transport" else plain.fileno()
        assert not os.get_blocking(fd)
        await qelclient.aio.get_address(argument, LOOPBACK, answering, library=library)
        assert protocol.received == []
        transport.close()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        plain.setblocking(False)
        run(lambda: main(plain))
    # asyncio.run returned this soon after the cancel, its request ended.
    assert time.monotonic() - cancelled[0] < 1


def test_a_cancel_while_the_request_winds_down(library, stun_server):
    silent = stun_server("--script", "silent")

    async def main() -> None:
        transport, _ = await endpoint()
        task = asyncio.ensure_future(qelclient.aio.get_address(transport, LOOPBACK, silent, library=library))
        await asyncio.sleep(0.2)
        for _ in range(3):
            task.cancel()
            await asyncio.sleep(0)
        with pytest.raises(asyncio.CancelledError):
            await task
        assert calls_running() == 0
        transport.close()

    assert run(main) < 1.2


# --- failures ------------------------------------------------------------------

def test_failures_are_the_packages_exceptions(library, stun_server):
    silent = stun_server("--script", "silent")
    refusing = stun_server("--script", "error=400", "--phrase", "Bad Request")

    async def main() -> None:
        transport, _ = await endpoint()
        started = time.monotonic()
        with pytest.raises(RequestTimeout) as timed_out:
            await qelclient.aio.get_address(transport, LOOPBACK, silent, timeout=0.3, library=library)
        assert time.monotonic() - started < 2
        assert str(timed_out.value).startswith(f"{LOOPBACK}:{silent}: ")
        with pytest.raises(ServerError) as refused:
            await qelclient.aio.get_address(transport, LOOPBACK, refusing, library=library)
        assert (refused.value.stun_code, refused.value.phrase.rstrip()) == (400, "Bad Request")
        assert not os.get_blocking(transport.get_extra_info("socket").fileno())
        transport.close()

    run(main)


@pytest.mark.parametrize("sock, server, port, timeout", [
    ("closed transport", LOOPBACK, 3478, None),
    ("tcp", LOOPBACK, 3478, None),
    (None, "", 3478, None),
    (None, "127.0.0.1:3478", 3478, None),
    (None, LOOPBACK, 0, None),
    (None, LOOPBACK, 3478, -1),
])
def test_bad_arguments_are_refused_before_anything_starts(library, sock, server, port, timeout):
    async def main() -> None:
        transport, _ = await endpoint()
        if sock == "closed transport":
            transport.close()
            argument: Any = transport
        elif sock == "tcp":
            argument = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        else:
            argument = transport
        try:
            with pytest.raises(BadArgumentError):
                await qelclient.aio.get_address(argument, server, port, timeout=timeout, library=library)
            assert calls_running() == 0
        finally:
            transport.close()
            if sock == "tcp":
                argument.close()

    run(main)

