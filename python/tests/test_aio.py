"""qelclient.aio against the shipped library and the bundled server on loopback."""

from __future__ import annotations

import ast
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from typing import Any, Awaitable, Callable, List, Optional, Tuple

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


def run(main: Callable[[], Awaitable[Any]], limit: float = 60,
        new_loop: Optional[Callable[[], asyncio.AbstractEventLoop]] = None) -> float:
    """asyncio.run(main()); gives how long it took. No request thread may outlive it.

    On a thread, so that a loop that blocks in recvfrom fails the test
    instead of hanging it.
    """
    outcome: dict = {}

    def body() -> None:
        started = time.monotonic()
        try:
            if new_loop is None:
                asyncio.run(main())
            else:
                loop = new_loop()
                try:
                    loop.run_until_complete(main())
                finally:
                    loop.close()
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


@pytest.mark.parametrize("reading, requests, calls", [
    (True, 1, ["pause", "resume"]),
    # One after another without the loop running between them: one pause.
    (True, 3, ["pause", "resume"]),
    (False, 1, []),
])
def test_a_transport_that_can_pause_is_paused_for_the_call(library, stun_server, reading, requests, calls):
    port = stun_server()

    async def main() -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOOPBACK, 0))
            transport = PausableTransport(sock, reading)
            for _ in range(requests):
                mapping = await qelclient.aio.get_address(transport, LOOPBACK, port, library=library)
                assert mapping.port == sock.getsockname()[1]
            # It reads again from the loop's next step on; a transport that
            # was not reading is left so.
            await asyncio.sleep(0)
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



# --- one socket, several requests --------------------------------------------

def test_requests_on_one_socket_take_turns(library, stun_server):
    """Given as the transport, its socket and its descriptor, all at once."""
    port = stun_server()

    async def main() -> None:
        transport, protocol = await endpoint()
        sock = transport.get_extra_info("socket")
        local = sock.getsockname()
        for _ in range(50):
            requests = [qelclient.aio.get_address(a, LOOPBACK, port, library=library)
                        for a in (transport, sock, sock.fileno(), transport)]
            assert await asyncio.wait_for(asyncio.gather(*requests), 20) == [local] * 4
            assert not os.get_blocking(sock.fileno())
        assert protocol.received == []
        # The reader is back after the last of them.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(b"after", local)
            await asyncio.wait_for(protocol.arrived.wait(), 5)
        transport.close()

    run(main)


def test_a_socket_is_served_on_the_next_loop_after_its_loop_stopped(library, stun_server):
    """Stopped in the step of its last request, before the step that ends the socket's run."""
    port = stun_server()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((LOOPBACK, 0))
        sock.setblocking(False)

        async def request_and_stop() -> None:
            await qelclient.aio.get_address(sock, LOOPBACK, port, library=library)
            asyncio.get_running_loop().stop()

        loop = asyncio.new_event_loop()
        try:
            loop.create_task(request_and_stop())
            loop.run_forever()
        finally:
            loop.close()
        mapping = asyncio.run(qelclient.aio.get_address(sock, LOOPBACK, port, library=library))
        assert mapping.port == sock.getsockname()[1]


def test_a_request_behind_a_cancelled_one_runs(library, stun_server):
    silent, answering = stun_server("--script", "silent"), stun_server()

    async def main() -> None:
        transport, _ = await endpoint()
        first = asyncio.ensure_future(qelclient.aio.get_address(transport, LOOPBACK, silent, library=library))
        waiting = asyncio.ensure_future(qelclient.aio.get_address(transport, LOOPBACK, silent, library=library))
        second = asyncio.ensure_future(qelclient.aio.get_address(transport, LOOPBACK, answering, library=library))
        await asyncio.sleep(0.2)
        with pytest.raises(qelclient.SocketBusyError):
            await qelclient.aio.get_address(transport, LOOPBACK, answering, library=library, queue=False)
        waiting.cancel()  # in the queue: it leaves it
        first.cancel()
        assert (await asyncio.wait_for(second, 5)).port == transport.get_extra_info("sockname")[1]
        for cancelled in (first, waiting):
            with pytest.raises(asyncio.CancelledError):
                await cancelled
        assert calls_running() == 0
        transport.close()

    assert run(main) < 5


# --- event loops that cannot stop reading ---------------------------------------

def test_uvloop_is_served_or_refused_never_frozen(library, stun_server):
    uvloop = pytest.importorskip("uvloop")
    port = stun_server()

    async def main() -> None:
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.create_datagram_endpoint(Recorder, local_addr=(LOOPBACK, 0))
        sock = transport.get_extra_info("socket")
        for argument in (transport, sock, sock.fileno()):
            for _ in range(100):
                with pytest.raises(BadArgumentError) as caught:
                    await qelclient.aio.get_address(argument, LOOPBACK, port, library=library)
            assert "the event loop uvloop.Loop cannot stop its transport reading this socket" in str(caught.value)
            assert not os.get_blocking(sock.fileno())
        # A socket that no transport reads is served, its mode kept.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as own:
            own.bind((LOOPBACK, 0))
            own.setblocking(False)
            for _ in range(300):
                assert (await qelclient.aio.get_address(own, LOOPBACK, port, library=library)).port == \
                    own.getsockname()[1]
            assert not os.get_blocking(own.fileno())
        # The transport's own traffic went on.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.sendto(b"after", sock.getsockname())
            await asyncio.wait_for(protocol.arrived.wait(), 5)
        transport.close()

    run(main, new_loop=uvloop.new_event_loop)



# --- cost ----------------------------------------------------------------------

def test_the_cost_of_a_request_beside_a_sync_one(library, stun_server, capsys):
    """A figure, not a goal: the median of each, taking turns in one process."""
    port = stun_server()

    async def main() -> Tuple[float, float]:
        transport, _ = await endpoint()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain, qelclient.Client(library) as client:
            plain.bind((LOOPBACK, 0))
            sync: List[int] = []
            aio: List[int] = []
            for _ in range(300):
                started = time.perf_counter_ns()
                client.get_address(plain, LOOPBACK, port)
                sync.append(time.perf_counter_ns() - started)
                started = time.perf_counter_ns()
                await qelclient.aio.get_address(transport, LOOPBACK, port, library=library)
                aio.append(time.perf_counter_ns() - started)
        transport.close()
        return statistics.median(sync) / 1000, statistics.median(aio) / 1000

    figures: List[Tuple[float, float]] = []
    run(lambda: _keep(figures, main()))
    sync, aio = figures[0]
    with capsys.disabled():
        print(f"\naio request median {aio:.0f} µs, sync {sync:.0f} µs on loopback: {aio / sync:.2f} × a sync one")


async def _keep(into: List[Any], coroutine: Awaitable[Any]) -> None:
    into.append(await coroutine)


# A child process under a descriptor limit of its own.
CROWDED_CHILD = r"""
import asyncio, collections, resource, sys
import qelclient, qelclient.aio

library, port = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

async def main():
    loop = asyncio.get_running_loop()
    transports = [(await loop.create_datagram_endpoint(asyncio.DatagramProtocol, local_addr=("127.0.0.1", 0)))[0]
                  for _ in range(1000)]
    outcomes = await asyncio.gather(*(qelclient.aio.get_address(t, "127.0.0.1", port, library=library)
                                      for t in transports), return_exceptions=True)
    ended = collections.Counter()
    for t, o in zip(transports, outcomes):
        if isinstance(o, qelclient.Mapping):
            ended["mapped" if o.port == t.get_extra_info("sockname")[1] else "wrong mapping"] += 1
        else:
            ended[("QelcError " if isinstance(o, qelclient.QelcError) else "") + type(o).__name__] += 1
    print(dict(ended))

asyncio.run(main())
"""


@pytest.mark.skipif(sys.platform == "win32", reason="descriptor limits are POSIX")
def test_a_thousand_sockets_under_a_limit_of_1024_descriptors(library, stun_server, capsys):
    port = stun_server()
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    shown = subprocess.run([sys.executable, "-c", CROWDED_CHILD, library, str(port)], env=environment,
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    ended = ast.literal_eval(shown.stdout.strip())
    with capsys.disabled():
        print(f"\n1000 requests at once on 1000 sockets, 1024 descriptors: {ended}")
    # Each with a mapping of its own socket or one of the package's errors.
    assert all(kind == "mapped" or kind.startswith("QelcError ") for kind in ended)
