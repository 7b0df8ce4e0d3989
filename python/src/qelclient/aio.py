"""The request for asyncio: it runs off the event loop and ends with its task.

::

    import asyncio, qelclient.aio

    async def main():
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.create_datagram_endpoint(
            asyncio.DatagramProtocol, local_addr=("0.0.0.0", 0))
        mapping = await qelclient.aio.get_address(transport, "stun.example.net", 3478)
        print(mapping.address, mapping.port)

The library's call runs on a worker thread of a pool that the process keeps,
each worker with a library instance of its own. Cancelling the task
(``task.cancel()``, ``asyncio.wait_for`` or ``asyncio.timeout`` running out)
ends that call through ``QELC_Shutdown``; the coroutine returns only once
the call has returned, so no call is left running behind it and
``asyncio.run`` does not wait for one.

While a request runs, its socket's transport does not read, and the
library reads every datagram that reaches the socket, keeping none but its
answer (queued ones included): the application's own datagrams of that time
are lost. Take the mapping on a socket of its own, or before the
application's own traffic starts on the socket.

Requests on one socket run one at a time, in the order they came: by the
socket's identity, whether given as its transport, its socket object or its
descriptor. The transport stops reading once for a run of such requests and
reads again from the loop's next step after the last; requests made one
after another without the loop running between them are one run.

Each request in flight holds one worker thread, and each worker keeps the
two descriptors of the library's wake pair once it has waited; at most
:data:`WORKERS` run at once in a process, and further requests wait for a
free worker. Idle workers end after :data:`IDLE_SECONDS`. Each event loop
that has made a request keeps a socket pair (two descriptors) through which
the workers hand it their results, until the loop is gone.
"""

from __future__ import annotations

import asyncio
import collections
import os
import socket
import sys
import threading
import weakref
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple, Union

from . import _errors
from ._client import Client, Mapping, SocketArg, checked, claim, release, where
from ._errors import BadArgumentError, QelcError, RequestTimeout, SocketBusyError
from ._library import PathArg

__all__ = ["get_address", "WORKERS", "IDLE_SECONDS"]

#: Requests that run at once in a process, one worker thread each.
WORKERS = 64
#: How long an idle worker waits for the next request before it ends.
IDLE_SECONDS = 10.0

# The library reports a descriptor limit in Windows numbering.
_TOO_MANY_OPEN_FILES = 4


def _nothing() -> None:
    pass


# --- the way back to the loop ----------------------------------------------------

class _Inbox:
    """Where the workers leave the jobs that they ended, for one loop to take in batches.

    A descriptor of its own that the loop reads: call_soon_threadsafe would
    make a handle per job and drain the loop's wake pair until it fails. A
    socket pair, not an eventfd: woken through a socket, the loop tends to
    run on the worker's CPU, which an eventfd's wake does not give.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.lock = threading.Lock()
        self.ended: List[_Job] = []
        self.receiver, self.sender = socket.socketpair()
        self.receiver.setblocking(False)
        self.sender.setblocking(False)
        try:
            loop.add_reader(self.receiver.fileno(), self.take)
        except BaseException:
            self.close()
            raise

    def post(self, job: "_Job") -> None:
        """On a worker: the first job of a batch wakes the loop."""
        with self.lock:
            self.ended.append(job)
            if len(self.ended) > 1:
                return
        try:
            self.sender.send(b"\0")
        except OSError:
            pass  # closed with its loop, or full: a wake is already there

    def take(self) -> None:
        try:
            self.receiver.recv(64)
        except OSError:
            pass
        with self.lock:
            ended, self.ended = self.ended, []
        for job in ended:
            job._settle()

    def close(self) -> None:
        self.receiver.close()
        self.sender.close()


_inboxes: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Optional[_Inbox]]" = \
    weakref.WeakKeyDictionary()


def _inbox(loop: asyncio.AbstractEventLoop) -> Optional[_Inbox]:
    """The loop's inbox; None where the loop reads no descriptor (Windows' proactor loop)."""
    try:
        return _inboxes[loop]
    except KeyError:
        pass
    except TypeError:
        return None  # a loop that takes no weak reference
    try:
        inbox: Optional[_Inbox] = _Inbox(loop)
    except (NotImplementedError, OSError):
        inbox = None
    _inboxes[loop] = inbox
    if inbox is not None:
        weakref.finalize(loop, inbox.close)
    return inbox


# --- workers -------------------------------------------------------------------

class _Job:
    """One library call, handed from the loop to a worker and back."""

    __slots__ = ("loop", "inbox", "done", "sock", "value", "name", "server", "port", "lock", "worker", "state",
                 "outcome")

    def __init__(self, loop: asyncio.AbstractEventLoop, inbox: Optional["_Inbox"], sock: SocketArg, value: int,
                 name: Any, server: str, port: int) -> None:
        self.loop = loop
        self.inbox = inbox
        self.done: "asyncio.Future[None]" = loop.create_future()
        self.sock, self.value, self.name, self.server, self.port = sock, value, name, server, port
        self.lock = threading.Lock()
        self.worker: Optional[_Worker] = None
        # waiting, running, then ended; "cancelled" or "expired" once ended early.
        self.state = "waiting"
        self.outcome: Tuple[bool, Any] = (False, None)

    def stop(self, why: str) -> None:
        """Ends the call early: before it starts, or through its instance's shutdown."""
        with self.lock:
            if self.state == "waiting":
                # Still in the pool's queue: nothing to wait for.
                self.state = why
                self._settle()
            elif self.state == "running":
                self.state = why
                assert self.worker is not None and self.worker.handle is not None
                self.worker.client._lib.shutdown(self.worker.handle)

    def finish(self, outcome: Tuple[bool, Any]) -> None:
        self.outcome = outcome
        if self.inbox is not None:
            self.inbox.post(self)
            return
        try:
            self.loop.call_soon_threadsafe(self._settle)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    def _settle(self) -> None:
        if not self.done.done():
            self.done.set_result(None)


class _Worker:
    def __init__(self, pool: "_Pool", client: Client) -> None:
        self.pool = pool
        self.client = client
        self.handle: Optional[int] = client._handle
        self.go = threading.Lock()
        self.go.acquire()
        self.job: Optional[_Job] = None
        # A worker whose thread never waited in the library may not have its
        # wake pair yet: under a descriptor limit, its first call can fail.
        self.proven = False

    def run(self, job: Optional[_Job]) -> None:
        try:
            while job is not None:
                job = self.serve(job)
        finally:
            self.client.close()

    def serve(self, job: _Job) -> Optional[_Job]:
        """Runs the job and gives the next one; None once the worker ends."""
        with job.lock:
            start = job.state == "waiting"
            if start:
                job.state, job.worker = "running", self
        outcome: Tuple[bool, Any] = (False, None)
        if start:
            try:
                assert self.handle is not None
                outcome = (True, self.client.request_on(self.handle, job.sock, job.value, job.name,
                                                         job.server, job.port))
                self.proven = True
            except BaseException as e:  # handed to the waiting task
                outcome = (False, e)
            with job.lock:
                ended_early = job.state != "running"
                if not ended_early:
                    if (not self.proven and isinstance(outcome[1], QelcError)
                            and outcome[1].code == _TOO_MANY_OPEN_FILES and self.pool.retire(self, job)):
                        return None
                    job.state = "ended"
            if ended_early:
                # Shut down for good: the next request needs a new instance.
                self.renew()
        # Idle before the loop hears of it, so that the wake is the last
        # thing this thread does with the interpreter before it waits.
        following = self.pool.next_job(self)
        job.finish(outcome)
        return following if following is not None else self.idle()

    def renew(self) -> None:
        old, self.handle = self.handle, None
        if old is not None:
            self.client._lib.free(old)
        try:
            self.handle = self.client._new_handle()
        except QelcError:
            self.handle = None
        self.client._handle = self.handle

    def idle(self) -> Optional[_Job]:
        while True:
            if self.handle is None:
                self.renew()
            if self.handle is not None and self.go.acquire(timeout=IDLE_SECONDS):
                return self.job
            if self.pool.leave(self):
                return None
            # Given a job just as the wait ran out: it is there at once.


class _Pool:
    """The workers of one library, kept across requests."""

    def __init__(self, library: PathArg) -> None:
        self.library = library
        self.lock = threading.Lock()
        self.idle: List[_Worker] = []
        self.queue: Deque[_Job] = collections.deque()
        self.workers = 0

    def submit(self, job: _Job) -> None:
        with self.lock:
            if self.idle or self.workers >= WORKERS:
                self._hand_locked(job)
                return
            self.workers += 1
        try:
            client = Client(self.library)
            worker = _Worker(self, client)
            thread = threading.Thread(target=worker.run, args=(job,), name="qelclient.aio", daemon=True)
            try:
                thread.start()
            except RuntimeError as e:
                client.close()
                raise _errors.OutOfMemoryError(f"{job.server}:{job.port}: no thread for the request: {e}",
                                               _errors.ERROR_NOT_ENOUGH_MEMORY) from None
        except BaseException:
            with self.lock:
                self.workers -= 1
                # Others will serve it; alone, the request fails.
                if self.workers > 0:
                    self._hand_locked(job)
                    return
            raise

    def _hand_locked(self, job: _Job, first: bool = False) -> None:
        """To an idle worker, or into the queue that the busy ones take from."""
        if self.idle:
            worker = self.idle.pop()
            worker.job = job
            worker.go.release()
        elif first:
            self.queue.appendleft(job)
        else:
            self.queue.append(job)

    def next_job(self, worker: _Worker) -> Optional[_Job]:
        with self.lock:
            if self.queue:
                return self.queue.popleft()
            worker.job = None
            self.idle.append(worker)
            return None

    def leave(self, worker: _Worker) -> bool:
        with self.lock:
            if worker not in self.idle:
                return False
            self.idle.remove(worker)
            self.workers -= 1
            return True

    def retire(self, worker: _Worker, job: _Job) -> bool:
        """A new worker that found no descriptors ends; True when another takes its job."""
        with self.lock:
            if self.workers <= 1:
                return False
            self.workers -= 1
            job.state, job.worker = "waiting", None  # the caller holds the job's lock
            self._hand_locked(job, first=True)
            return True


_pools: Dict[Optional[str], _Pool] = {}
_pools_lock = threading.Lock()


def _pool(library: PathArg) -> _Pool:
    key = os.fspath(library) if library is not None else None
    with _pools_lock:
        pool = _pools.get(key)
        if pool is None:
            pool = _pools[key] = _Pool(library)
        return pool


def _forget_pools() -> None:
    # A forked child has none of the workers' threads.
    _pools.clear()
    _inboxes.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pools)


# --- the socket's reader -----------------------------------------------------------

def _loop_name(loop: asyncio.AbstractEventLoop) -> str:
    kind = type(loop)
    return f"{kind.__module__}.{kind.__qualname__}"


def _transport_on(loop: asyncio.AbstractEventLoop, value: int) -> Optional[Any]:
    """The running loop's transport that reads this descriptor, if the loop tells."""
    # asyncio's selector loops keep their transports by descriptor.
    transports = getattr(loop, "_transports", None)
    try:
        found = transports.get(value) if transports is not None else None
    except Exception:
        return None
    if isinstance(found, asyncio.BaseTransport) and not found.is_closing():
        return found
    return None


Pause = Callable[[], Callable[[], None]]


def _pauser(transport: Any) -> Optional[Pause]:
    """What stops the transport's reading and gives what resumes it; None if nothing can.

    While the library borrows the socket, a reading loop would take the
    answer away from it, or wake for a datagram that the library already
    took and block in recvfrom on the descriptor that the library has just
    handed back blocking.
    """
    pause: Any = getattr(transport, "pause_reading", None)
    resume: Any = getattr(transport, "resume_reading", None)
    is_reading: Any = getattr(transport, "is_reading", None)
    # The stub that raises is known without a call (an exception a request).
    if callable(pause) and callable(resume) and callable(is_reading) and \
            getattr(type(transport), "is_reading", None) is not asyncio.ReadTransport.is_reading:
        try:
            is_reading()  # Python 3.11's datagram transport: NotImplementedError
        except NotImplementedError:
            pass
        else:
            def paused() -> Callable[[], None]:
                if not is_reading():
                    return _nothing
                pause()
                resumed: Callable[[], None] = resume
                return resumed

            return paused
    # asyncio's selector datagram transport: taking its reader off the loop
    # and putting it back is what pause_reading does for the stream
    # transports of the same loop.
    loop = getattr(transport, "_loop", None)
    fd = getattr(transport, "_sock_fd", None)
    remove: Any = getattr(loop, "_remove_reader", None)
    add: Any = getattr(transport, "_add_reader", None)
    read_ready: Any = getattr(transport, "_read_ready", None)
    if not (isinstance(fd, int) and callable(remove) and callable(add) and callable(read_ready)):
        return None

    def taken_off() -> Callable[[], None]:
        if not remove(fd):
            return _nothing

        def put_back() -> None:
            if not transport.is_closing():
                add(fd, read_ready)

        return put_back

    return taken_off


def _is_transport(sock: Any) -> bool:
    # uvloop's transports are not asyncio.BaseTransport.
    return isinstance(sock, asyncio.BaseTransport) or (
        callable(getattr(sock, "get_extra_info", None)) and callable(getattr(sock, "is_closing", None))
        and not hasattr(sock, "fileno"))


def _unpausable(loop: asyncio.AbstractEventLoop, server: Any, port: Any) -> BadArgumentError:
    return BadArgumentError(
        f"{where(server, port)}: the event loop {_loop_name(loop)} cannot stop its transport reading this "
        "socket, and whoever reads first takes the answer: take the mapping on a socket.socket of its own "
        "that no transport reads, or run the request on asyncio's own event loop")


# --- one socket, one request at a time ---------------------------------------------

def _identity(value: int) -> Tuple[Any, ...]:
    """The same for every descriptor of one socket, another for a reused number."""
    if sys.platform != "win32":
        try:
            st = os.fstat(value)
            return (st.st_dev, st.st_ino)
        except OSError:
            pass
    return ("descriptor", value)


class _Busy:
    """A socket from its first request to its last of a run, on one loop.

    The run lasts until the loop's next step, so that requests made one
    after another without the loop running between them (a task's loop
    over its servers) take the reader off once for them all.
    """

    __slots__ = ("loop", "key", "value", "resume", "waiting", "running")

    def __init__(self, loop: asyncio.AbstractEventLoop, key: Tuple[Any, ...], value: int) -> None:
        self.loop = loop
        self.key = key
        self.value = value
        self.resume: Callable[[], None] = _nothing
        self.waiting: Deque["asyncio.Future[None]"] = collections.deque()
        # A request holds the socket; False once the last has ended.
        self.running = True

    def rejoin(self, value: int, server: str, port: int) -> None:
        """A request on the socket after the run's last, before the loop's next step."""
        claim(value, server, port)
        self.value, self.running = value, True

    def hand_on(self) -> None:
        """The request has ended: the next one in line runs, or the run ends."""
        while self.waiting:
            turn = self.waiting.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self.running = False
        release(self.value)
        self.loop.call_soon(self.end)

    def end(self) -> None:
        if self.running or _busy.get(self.key) is not self:
            return
        del _busy[self.key]
        # The socket already has its mode back, set after each call.
        self.resume()


_busy: Dict[Tuple[Any, ...], _Busy] = {}


def _first(loop: asyncio.AbstractEventLoop, key: Tuple[Any, ...], value: int, pause: Optional[Pause],
           server: str, port: int) -> _Busy:
    """The socket is free: it is this request's from now; the caller hands it on after."""
    claim(value, server, port)
    busy = _busy[key] = _Busy(loop, key, value)
    try:
        if pause is not None:
            busy.resume = pause()
    except BaseException:
        del _busy[key]
        release(value)
        raise
    return busy


async def _turn(busy: _Busy, loop: asyncio.AbstractEventLoop, queue: bool, value: int, server: str,
                port: int) -> None:
    """Waits until the socket in use is this request's; the caller hands it on after."""
    if busy.loop is not loop or not queue:
        raise SocketBusyError(f"{server}:{port}: another request is running on this socket (descriptor "
                              f"{value}); the library serves one request per socket at a time")
    turn: "asyncio.Future[None]" = loop.create_future()
    busy.waiting.append(turn)
    try:
        await turn
    except BaseException:
        if turn.done() and not turn.cancelled():
            busy.hand_on()  # handed the socket just as the task was cancelled
        raise


async def _until_done(done: "asyncio.Future[None]") -> None:
    # A task cancelled again while its request winds down still waits for it.
    while True:
        try:
            await asyncio.shield(done)
            return
        except asyncio.CancelledError:
            if done.done():
                return


async def get_address(sock: Union[SocketArg, asyncio.BaseTransport], server: str, port: int = 3478, *,
                      timeout: Optional[float] = None, library: PathArg = None,
                      queue: bool = True) -> Mapping:
    """One request, awaited; see :meth:`qelclient.Client.get_address`.

    ``sock`` is a UDP/IPv4 socket: a datagram transport, its socket
    (``transport.get_extra_info("socket")``), a :class:`socket.socket` or a
    descriptor. While the call runs, the transport of that socket does not
    read (its protocol gets no datagram), so that the answer reaches the
    library; it reads again from the loop's next step after the socket's
    last request (requests made one after another without the loop running
    between them share one pause). The library reads every datagram that
    reaches the socket meanwhile and keeps none but its answer, queued ones
    included: the application's own datagrams of that time are lost. To
    keep them, take the mapping on a socket of its own, or before the
    application's own traffic starts.

    Requests on one socket run one at a time, in order; with
    ``queue=False`` a request on a socket in use raises
    :class:`qelclient.SocketBusyError` at once instead of waiting.

    On a loop whose transport cannot stop reading (uvloop, say), a transport,
    its socket or a bare descriptor is refused at once with
    :class:`qelclient.BadArgumentError` naming the loop; a
    :class:`socket.socket` that no transport reads is served on any loop.
    The descriptor keeps its own blocking mode, and is non-blocking whenever
    the loop reads it.

    Arguments are checked before anything starts, raising
    :class:`qelclient.BadArgumentError`. Cancelling the task raises
    :class:`asyncio.CancelledError` once the library's call has ended,
    within milliseconds when it was waiting for an answer (a name
    resolution that is under way is not cut short). ``timeout`` (seconds,
    counted from when the socket is free) ends the request as
    :class:`qelclient.RequestTimeout` instead.
    """
    loop = asyncio.get_running_loop()
    transport: Any = None
    if _is_transport(sock):
        transport = sock
        if transport.is_closing():
            raise BadArgumentError(f"{where(server, port)}: the transport is closed")
        sock = transport.get_extra_info("socket")
        if sock is None:
            raise BadArgumentError(f"{where(server, port)}: the transport has no socket")
    value, name, port, seconds = checked(sock, server, port, timeout)
    if transport is None:
        transport = _transport_on(loop, value)
    pause: Optional[Pause] = None
    if transport is not None:
        pause = _pauser(transport)
        if pause is None:
            raise _unpausable(loop, server, port)
    elif getattr(loop, "_transports", None) is None and type(sock) is not socket.socket:
        # A loop that does not tell which descriptors its transports read:
        # only a socket object of the application's own is known not to be one.
        raise _unpausable(loop, server, port)

    key = _identity(value)
    busy = _busy.get(key)
    if busy is not None and not busy.running and busy.loop.is_closed():
        # Its loop stopped before the step that would have ended the run.
        del _busy[key]
        busy = None
    if busy is None:
        busy = _first(loop, key, value, pause, server, port)
    elif not busy.running and busy.loop is loop:
        busy.rejoin(value, server, port)
    else:
        await _turn(busy, loop, queue, value, server, port)
    try:
        job = _Job(loop, _inbox(loop), sock, value, name, server, port)  # type: ignore[arg-type]
        _pool(library).submit(job)
        timer = loop.call_later(seconds, job.stop, "expired") if seconds is not None else None
        try:
            await job.done
        except BaseException:  # a cancel, mostly
            # The cancel took the future; the worker settles whichever one
            # the job holds when its outcome reaches the loop.
            if job.done.cancelled():
                job.done = loop.create_future()
            job.stop("cancelled")
            await _until_done(job.done)
            raise
        finally:
            if timer is not None:
                timer.cancel()
    finally:
        busy.hand_on()
    ok, result = job.outcome
    if ok:  # also an answer that was there when the time ran out
        assert isinstance(result, Mapping)
        return result
    if job.state == "expired":
        e = RequestTimeout(f"{server}:{port}: no answer within {seconds:g} s; the request was cancelled",
                           _errors.ERROR_INTERRUPTED)
        e.server, e.port = server, port
        raise e
    raise result
