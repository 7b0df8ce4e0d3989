"""The binding against the shipped library and the bundled server on loopback."""

from __future__ import annotations

import ctypes.util
import errno
import json
import math
import os
import pickle
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

import qelclient
from qelclient import (BadArgumentError, CancelledError, InternalError, LibraryNotFoundError, Mapping,
                       NetworkError, NoAnswerError, OutOfMemoryError, QelcError, RequestTimeout, SystemCallError,
                       ResolutionError, ServerError)

LOOPBACK = "127.0.0.1"
INTERRUPTED = 0x20010002
NO_ANSWER = 0x20010003


@pytest.fixture
def udp() -> Iterator[Callable[..., socket.socket]]:
    """Makes UDP/IPv4 sockets, bound to loopback unless told otherwise."""
    made: List[socket.socket] = []

    def make(bind: bool = True) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        made.append(s)
        if bind:
            s.bind((LOOPBACK, 0))
        return s

    yield make
    for s in made:
        s.close()


def run_in_thread(call: Callable[[], object]) -> Callable[[float], object]:
    """Starts call on a thread; the result waits for its outcome or exception."""
    outcome: dict = {}

    def body() -> None:
        try:
            outcome["value"] = call()
        except BaseException as e:  # handed to the waiting test
            outcome["error"] = e

    thread = threading.Thread(target=body, daemon=True)
    thread.start()

    def result(limit: float) -> object:
        thread.join(limit)
        assert not thread.is_alive(), f"the call did not end within {limit} s"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    result.thread = thread  # type: ignore[attr-defined]
    return result


# --- success -----------------------------------------------------------------

@pytest.mark.parametrize("form", ["socket", "descriptor", "unbound"])
def test_the_mapping_is_the_address_the_server_saw(client, stun_server, udp, form):
    port = stun_server()
    sock = udp(bind=form != "unbound")
    mapping = client.get_address(sock.fileno() if form == "descriptor" else sock, LOOPBACK, port)
    assert isinstance(mapping, Mapping)
    # An unbound socket is bound by its first send.
    assert mapping == (LOOPBACK, sock.getsockname()[1])
    assert str(mapping) == f"{LOOPBACK}:{mapping.port}"


def hosts_file_names_localhost() -> bool:
    try:
        text = Path("/etc/hosts").read_text()
    except OSError:
        return False
    return re.search(r"^127\.0\.0\.1\s.*\blocalhost\b", text, re.MULTILINE) is not None


# Only where the hosts file answers, so that the name never reaches a DNS server.
@pytest.mark.skipif(not hosts_file_names_localhost(), reason="the hosts file does not name localhost")
def test_a_host_name_is_resolved(client, stun_server, udp):
    sock = udp()
    assert client.get_address(sock, "localhost", stun_server()).port == sock.getsockname()[1]


@pytest.mark.parametrize("timeout", [None, 0.0, 2.5])
def test_a_socket_object_keeps_its_own_mode(client, stun_server, udp, timeout):
    sock = udp()
    sock.settimeout(timeout)
    client.get_address(sock, LOOPBACK, stun_server())
    assert sock.gettimeout() == timeout
    assert os.get_blocking(sock.fileno()) == (timeout is None)


class TransportLike:
    """Stands for asyncio's TransportSocket: fileno() and type, no timeout of its own."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self.type = sock.type

    def fileno(self) -> int:
        return self._sock.fileno()


@pytest.mark.skipif(sys.platform == "win32", reason="a socket's mode cannot be read there")
@pytest.mark.parametrize("blocking", [True, False])
@pytest.mark.parametrize("form", ["descriptor", "transport socket"])
def test_every_socket_form_keeps_its_blocking_mode(client, stun_server, udp, form, blocking):
    port, silent = stun_server(), stun_server("--script", "silent")
    sock = udp()
    os.set_blocking(sock.fileno(), blocking)
    argument = sock.fileno() if form == "descriptor" else TransportLike(sock)
    client.get_address(argument, LOOPBACK, port)
    assert os.get_blocking(sock.fileno()) is blocking
    # Also after a failure.
    with pytest.raises(RequestTimeout):
        client.get_address(argument, LOOPBACK, silent, timeout=0.2)
    assert os.get_blocking(sock.fileno()) is blocking


def test_a_second_request_on_a_socket_in_use_is_refused_at_once(client, stun_server, udp):
    silent, answering = stun_server("--script", "silent"), stun_server()
    sock = udp()
    first = run_in_thread(lambda: client.get_address(sock, LOOPBACK, silent, timeout=30))
    time.sleep(0.3)
    for argument in (sock, sock.fileno(), TransportLike(sock)):
        started = time.monotonic()
        with pytest.raises(qelclient.SocketBusyError) as caught:
            qelclient.get_address(argument, LOOPBACK, answering, library=client.library_path)
        assert time.monotonic() - started < 2
        assert str(caught.value).startswith(f"{LOOPBACK}:{answering}: another request is running on this socket")
    client.shutdown()
    with pytest.raises(CancelledError):
        first(5)
    # Free again once the first has ended.
    assert qelclient.get_address(sock, LOOPBACK, answering, library=client.library_path).port == \
        sock.getsockname()[1]


def test_the_module_function_and_concurrent_requests(library, client, stun_server, udp):
    port = stun_server()
    a, b, c = udp(), udp(), udp()
    assert qelclient.get_address(a, LOOPBACK, port, library=library).port == a.getsockname()[1]
    assert qelclient.get_address(a, LOOPBACK, port, timeout=5, library=library).port == a.getsockname()[1]
    first = run_in_thread(lambda: client.get_address(b, LOOPBACK, port))
    second = run_in_thread(lambda: client.get_address(c, LOOPBACK, port, timeout=5))
    assert first(10).port == b.getsockname()[1]
    assert second(10).port == c.getsockname()[1]


# --- failures the library reports ----------------------------------------------

@pytest.mark.parametrize("stun_code, options, phrase", [
    (400, ["--phrase", "Bad Request"], "Bad Request"),
    (487, ["--phrase", "Überlastet ✓"], "Überlastet ✓"),
    (600, [], ""),
])
def test_a_server_error_carries_code_and_phrase(client, stun_server, udp, stun_code, options, phrase):
    port = stun_server("--script", f"error={stun_code}", *options)
    with pytest.raises(ServerError) as caught:
        client.get_address(udp(), LOOPBACK, port)
    e = caught.value
    assert (e.code, e.stun_code) == (0x20020000 + stun_code, stun_code)
    # The server pads the phrase with spaces to whole 4-byte words.
    assert e.phrase.rstrip(" ") == phrase
    assert str(e).startswith(f"{LOOPBACK}:{port}: server error {stun_code}")
    assert (e.server, e.port) == (LOOPBACK, port)


def test_no_answer_after_the_whole_schedule(client, stun_server, udp):
    port = stun_server("--script", "silent")
    started = time.monotonic()
    with pytest.raises(NoAnswerError) as caught:
        client.get_address(udp(), LOOPBACK, port)
    assert caught.value.code == NO_ANSWER
    assert 9.0 < time.monotonic() - started < 15.0
    assert isinstance(caught.value, TimeoutError) and caught.value.errno == errno.ETIMEDOUT
    assert str(caught.value).startswith(f"{LOOPBACK}:{port}: ")


def test_port_unreachable_is_a_network_error(client, udp):
    closed = udp()
    port = closed.getsockname()[1]
    closed.close()
    with pytest.raises(NetworkError) as caught:
        client.get_address(udp(), LOOPBACK, port)
    e = caught.value
    assert (e.code, e.winsock_name) == (10054, "WSAECONNRESET")
    assert isinstance(e, OSError) and e.errno == errno.ECONNRESET
    assert str(e).startswith(f"{LOOPBACK}:{port}: ") and "WSAECONNRESET" in str(e)


@pytest.mark.parametrize("kind", [socket.SOCK_STREAM, socket.SOCK_RAW])
def test_a_socket_that_is_not_udp(client, kind):
    # Refused at once: a TCP socket would otherwise wait 9.5 s for "no answer".
    try:
        sock = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP if kind == socket.SOCK_RAW else 0)
    except PermissionError:
        pytest.skip("raw sockets need privileges")
    with sock, pytest.raises(BadArgumentError):
        client.get_address(sock, LOOPBACK, 3478)


def test_a_descriptor_that_is_no_socket(client):
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(NetworkError) as caught:
            client.get_address(read_end, LOOPBACK, 3478)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert (caught.value.code, caught.value.winsock_name) == (10038, "WSAENOTSOCK")


# Names the resolver refuses to encode, so that no query leaves the machine.
@pytest.mark.parametrize("name", ["a" * 64 + ".example", "bad..name.example"])
def test_a_name_that_does_not_resolve(client, udp, name):
    with pytest.raises(ResolutionError) as caught:
        client.get_address(udp(), name, 3478)
    e = caught.value
    assert (e.code, e.winsock_name) == (11001, "WSAHOST_NOT_FOUND")
    assert isinstance(e, socket.gaierror) and e.errno == socket.EAI_NONAME
    assert str(e).startswith(f"{name}:3478: ")


# inet_aton's forms of 0.0.0.0, which the library refuses without a code.
@pytest.mark.parametrize("name", ["0.0.0.0", "0", "0x0"])
def test_a_name_for_0_0_0_0_says_so(client, udp, name):
    with pytest.raises(ResolutionError) as caught:
        client.get_address(udp(), name, 3478)
    assert caught.value.code == 0
    assert str(caught.value) == f"{name}:3478: the server name resolves to 0.0.0.0, which is no server's address"


@pytest.mark.parametrize("server, hint", [
    ("127.0.0.1:3478", "get_address(sock, '127.0.0.1', 3478)"),
    ("stun.example.net:19302", "get_address(sock, 'stun.example.net', 19302)"),
])
def test_a_server_with_a_port_is_refused_with_a_hint(client, udp, server, hint):
    with pytest.raises(BadArgumentError) as caught:
        client.get_address(udp(), server, 3478)
    assert "pass the host and the port apart" in str(caught.value) and hint in str(caught.value)
    assert str(caught.value).startswith(f"{server}:3478: ")


# Refused before the resolver sees them: it would give "no IPv4 address".
@pytest.mark.parametrize("server", ["::1", "[::1]:3478", "[127.0.0.1]:3478", "fe80::1%eth0", "::ffff:127.0.0.1",
                                    "[::1]"])
def test_ipv6_is_refused_before_any_call(client, udp, server):
    with pytest.raises(BadArgumentError) as caught:
        client.get_address(udp(), server, 3478)
    assert str(caught.value).startswith(f"{server}:3478: the library speaks IPv4 only")


def test_an_ipv6_socket_is_refused(client):
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    except OSError:
        pytest.skip("no IPv6 sockets here")
    with sock, pytest.raises(BadArgumentError) as caught:
        client.get_address(sock, LOOPBACK, 3478)
    assert str(caught.value) == f"{LOOPBACK}:3478: sock is an IPv6 socket: the library speaks IPv4 only"


# --- cancelling and timeouts ---------------------------------------------------

@pytest.mark.parametrize("timeout", [None, 30.0])
def test_shutdown_from_another_thread_ends_the_request(client, stun_server, udp, timeout):
    port = stun_server("--script", "silent")
    sock = udp()
    started = time.monotonic()
    result = run_in_thread(lambda: client.get_address(sock, LOOPBACK, port, timeout=timeout))
    time.sleep(0.5)
    assert result.thread.is_alive()  # type: ignore[attr-defined]
    client.shutdown()
    with pytest.raises(CancelledError) as caught:
        result(5)
    assert type(caught.value) is CancelledError and caught.value.code == INTERRUPTED
    assert time.monotonic() - started < 5
    assert os.get_blocking(sock.fileno())
    # The instance stays shut down, for timed calls too.
    for later in (None, 30.0):
        started = time.monotonic()
        with pytest.raises(CancelledError) as refused:
            client.get_address(sock, LOOPBACK, port, timeout=later)
        assert time.monotonic() - started < 2
        assert str(refused.value) == (f"{LOOPBACK}:{port}: the client was shut down: QELC_ERROR_INTERRUPTED "
                                      "(0x20010002): QELC_Shutdown was called on this client, during this "
                                      "request or before it")
    # Also against a server that answers: the library itself lets a request
    # through whose answer is back before its first wait (about one in eight
    # on loopback), so only the client's own check makes every one fail.
    answering = stun_server()
    for later in (None, 30.0):
        for _ in range(50):
            with pytest.raises(CancelledError):
                client.get_address(sock, LOOPBACK, answering, timeout=later)


def test_a_timeout_ends_the_request_and_the_client_goes_on(client, stun_server, udp):
    silent = stun_server("--script", "silent")
    sock = udp()
    started = time.monotonic()
    with pytest.raises(RequestTimeout) as caught:
        client.get_address(sock, LOOPBACK, silent, timeout=0.3)
    elapsed = time.monotonic() - started
    assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, CancelledError)
    assert caught.value.code == INTERRUPTED and caught.value.errno == errno.ETIMEDOUT
    assert str(caught.value) == f"{LOOPBACK}:{silent}: no answer within 0.3 s; the request was cancelled"
    assert 0.25 < elapsed < 3
    assert client.get_address(sock, LOOPBACK, stun_server()).port == sock.getsockname()[1]


# --- arguments -----------------------------------------------------------------

def closed_socket() -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.close()
    return s


@pytest.mark.parametrize("sock, server, port, timeout", [
    (closed_socket, LOOPBACK, 3478, None),
    (lambda: -1, LOOPBACK, 3478, None),
    (lambda: True, LOOPBACK, 3478, None),
    (lambda: "3", LOOPBACK, 3478, None),
    (None, "", 3478, None),
    (None, "host\0name", 3478, None),
    (None, "\ud800", 3478, None),
    (None, b"127.0.0.1", 3478, None),
    (None, LOOPBACK, 0, None),
    (None, LOOPBACK, 65536, None),
    (None, LOOPBACK, -1, None),
    (None, LOOPBACK, "3478", None),
    (None, LOOPBACK, 3478.0, None),
    (None, LOOPBACK, True, None),
    (None, LOOPBACK, 3478, 0),
    (None, LOOPBACK, 3478, -1.0),
    (None, LOOPBACK, 3478, math.nan),
    (None, LOOPBACK, 3478, math.inf),
    (None, LOOPBACK, 3478, "1"),
])
def test_bad_arguments(client, udp, sock, server, port, timeout):
    with pytest.raises(BadArgumentError) as caught:
        client.get_address(sock() if sock else udp(), server, port, timeout=timeout)
    assert caught.value.code == 87
    assert isinstance(caught.value, ValueError)
    assert str(caught.value).startswith(f"{server if isinstance(server, str) else repr(server)}:"
                                        f"{port if type(port) is int else repr(port)}: ")


def test_a_closed_client(library, udp):
    client = qelclient.Client(library)
    with client:
        assert not client.closed
    assert client.closed
    client.close()
    with pytest.raises(BadArgumentError):
        client.get_address(udp(), LOOPBACK, 3478)


# --- loading -------------------------------------------------------------------

def text_file(directory: Path) -> Path:
    path = directory / "libqelclient.so.1"
    path.write_text("not a library")
    return path


@pytest.mark.parametrize("make_path", [
    lambda directory: directory / "missing" / "libqelclient.so.1",
    text_file,
    lambda directory: ctypes.util.find_library("c"),  # a library without the exports
])
def test_library_not_found(tmp_path, make_path):
    path = make_path(tmp_path)
    if path is None:
        pytest.skip("no C library to load")
    with pytest.raises(LibraryNotFoundError) as caught:
        qelclient.Client(path)
    assert isinstance(caught.value, OSError)


@pytest.mark.skipif(sys.platform == "win32", reason="the loader's search path is set differently there")
def test_the_system_search_finds_the_library(library):
    environment = dict(os.environ, LD_LIBRARY_PATH=str(Path(library).resolve().parent))
    environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    shown = subprocess.run(
        [sys.executable, "-c", "import qelclient\nwith qelclient.Client() as c: print(c.library_path)"],
        env=environment, capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip() == "libqelclient.so.1"


# --- codes ---------------------------------------------------------------------

@pytest.mark.parametrize("code, kind, attributes", [
    (0x20010003, NoAnswerError, {"errno": errno.ETIMEDOUT}),
    (0x20010002, CancelledError, {}),
    (0x20020064, ServerError, {"stun_code": 100}),
    (0x20020190, ServerError, {"stun_code": 400, "phrase": "Bad Request"}),
    (0x200202BB, ServerError, {"stun_code": 699}),
    (10054, NetworkError, {"winsock_name": "WSAECONNRESET", "errno": errno.ECONNRESET}),
    (10047, NetworkError, {"winsock_name": "WSAEAFNOSUPPORT", "errno": errno.EAFNOSUPPORT}),
    (10040, NetworkError, {"winsock_name": "WSAEMSGSIZE", "errno": errno.EMSGSIZE}),
    (10035, NetworkError, {"winsock_name": "WSAEWOULDBLOCK", "errno": errno.EWOULDBLOCK}),
    (10093, NetworkError, {"winsock_name": "WSANOTINITIALISED", "errno": None}),
    (11001, ResolutionError, {"winsock_name": "WSAHOST_NOT_FOUND", "errno": socket.EAI_NONAME}),
    (11002, ResolutionError, {"winsock_name": "WSATRY_AGAIN", "errno": socket.EAI_AGAIN}),
    (11003, ResolutionError, {"winsock_name": "WSANO_RECOVERY", "errno": socket.EAI_FAIL}),
    (11004, ResolutionError, {"winsock_name": "WSANO_DATA"}),
    (10109, ResolutionError, {"winsock_name": "WSATYPE_NOT_FOUND", "errno": socket.EAI_SERVICE}),
    (87, BadArgumentError, {}),
    (8, OutOfMemoryError, {}),
    (1359, InternalError, {}),
    # Linux reads 4 as EINTR; the library's 4 is Windows' "too many open files".
    (4, SystemCallError, {"errno": errno.EMFILE}),
    (5, SystemCallError, {"errno": errno.EACCES}),
    (0, QelcError, {}),
    (3, QelcError, {}),
    (0x20010001, QelcError, {}),
])
def test_each_code_has_its_exception(code, kind, attributes):
    e = qelclient.error_for(code, attributes.get("phrase", ""), server="192.0.2.1", port=3478)
    assert type(e) is kind and e.code == code
    for name, value in attributes.items():
        assert getattr(e, name) == value
    assert str(e).startswith("192.0.2.1:3478: ") and (e.server, e.port) == ("192.0.2.1", 3478)
    # Every message names the code and says what it means.
    from qelclient import _errors
    name, meaning = _errors.CODES.get(code, ("", ""))
    assert name in str(e) and meaning in str(e)
    copy = pickle.loads(pickle.dumps(e))
    assert (type(copy), copy.code, str(copy), copy.server) == (kind, code, str(e), "192.0.2.1")
    assert getattr(copy, "errno", None) == getattr(e, "errno", None)


def test_the_exceptions_sit_in_pythons_hierarchy():
    for kind in (NetworkError, ResolutionError, NoAnswerError, RequestTimeout):
        assert issubclass(kind, OSError) and issubclass(kind, QelcError)
    assert issubclass(ResolutionError, socket.gaierror)
    assert issubclass(NoAnswerError, TimeoutError) and issubclass(RequestTimeout, TimeoutError)
    assert not issubclass(CancelledError, TimeoutError)
    assert str(qelclient.error_for(10054)) == ("an ICMP port unreachable came back: QELC_WSAECONNRESET (10054): "
                                               "an ICMP error, such as port unreachable, came back for an earlier "
                                               "datagram")


HEADER = Path(__file__).resolve().parents[2] / "include" / "qelclient.h"


@pytest.mark.skipif(not HEADER.exists(), reason="runs in the source tree")
def test_every_code_of_the_header_has_a_kind_of_its_own():
    codes = {name: int(value, 0) for name, value in
             re.findall(r"\bQELC_(\w+)(?:\s*=\s*|, )(0x[0-9A-Fa-f]+|\d+)\b", HEADER.read_text())
             if name != "INTERFACE_VERSION"}
    assert len(codes) > 20
    generic = [name for name, code in codes.items() if type(qelclient.error_for(code)) is QelcError]
    assert generic == []


@pytest.mark.skipif(not HEADER.exists(), reason="runs in the source tree")
def test_the_package_numbers_are_the_header_numbers():
    from qelclient import _errors
    header = {name: int(value, 0) for name, value in
              re.findall(r"\bQELC_(\w+)(?:\s*=\s*|, )(0x[0-9A-Fa-f]+|\d+)\b", HEADER.read_text())}
    assert qelclient.INTERFACE_VERSION == header["INTERFACE_VERSION"]
    ours = {name: getattr(_errors, name) for name in dir(_errors) if name.startswith("ERROR_")}
    assert ours == {name: code for name, code in header.items() if name.startswith("ERROR_")}
    sockets = {name: code for name, code in header.items() if name.startswith("WSA")}
    assert {name: _errors.WINSOCK_NAMES.get(code) for name, code in sockets.items()} == {n: n for n in sockets}


# --- signals -------------------------------------------------------------------

# A child process, so that its signals reach no test: one request on the
# main thread against a silent server, then the state it leaves.
SIGNALLED_CHILD = r"""
import json, os, signal, socket, sys, time
import qelclient

library, silent, answering, timeout, handler = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    float(sys.argv[4]) or None, sys.argv[5]
if handler == "returns":
    signal.signal(signal.SIGUSR1, lambda *_: None)
else:
    # A shell that starts a job in the background (CI's may) leaves SIGINT
    # ignored, and the interpreter then keeps it so: install what an
    # interactive program has.
    signal.signal(signal.SIGINT, signal.default_int_handler)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
client = qelclient.Client(library)
print("ready", flush=True)
try:
    client.get_address(sock, "127.0.0.1", silent, timeout=timeout)
    ended = "returned"
except BaseException as e:
    ended = type(e).__name__
at = time.monotonic()
# The library's call has returned and left the socket as it was; the
# interpreter has its own wakeup descriptor back; the client goes on.
state = {"ended": ended, "at": at, "wakeup": signal.set_wakeup_fd(-1), "blocking": os.get_blocking(sock.fileno()),
         "next": client.get_address(sock, "127.0.0.1", answering).port == sock.getsockname()[1]}
print(json.dumps(state), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="signals are sent otherwise there")
@pytest.mark.parametrize("sent, handler, timeout, ended", [
    (signal.SIGINT, "default", 0, "KeyboardInterrupt"),
    (signal.SIGINT, "default", 30, "KeyboardInterrupt"),
    # A handler that raises nothing: the request goes on to its own timeout.
    (signal.SIGUSR1, "returns", 1.0, "RequestTimeout"),
])
def test_a_signal_ends_a_call_on_the_main_thread_at_once(library, stun_server, capsys, sent, handler, timeout,
                                                         ended):
    silent, answering = stun_server("--script", "silent"), stun_server()
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-c", SIGNALLED_CHILD, library, str(silent), str(answering),
                              str(timeout), handler], env=environment, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        started = time.monotonic()
        time.sleep(0.3)  # well into the library's call
        sent_at = time.monotonic()
        child.send_signal(sent)
        state = json.loads(child.stdout.readline())
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert state == dict(state, ended=ended, wakeup=-1, blocking=True, next=True)
    if ended == "KeyboardInterrupt":
        with capsys.disabled():
            print(f"\nCtrl-C during a sync call: KeyboardInterrupt {1000 * (state['at'] - sent_at):.1f} ms later")
        # Milliseconds; without the watch it came after the library's 9.5 s.
        assert state["at"] - sent_at < 5
    else:
        assert state["at"] - started > 0.9
