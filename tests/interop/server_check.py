#!/usr/bin/env python3
"""Raw-datagram checks of the bundled server: what no client in the archive
exercises on purpose. usage: server_check.py SERVER_BINARY"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bundled_server import BundledServer, ServerNotStarted  # noqa: E402

COOKIE = 0x2112A442
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def start(binary, *options, address="127.0.0.1:0", log=None):
    try:
        server = BundledServer(binary, *options, address=address, log=log, lifetime_ms=30000)
    except ServerNotStarted as e:
        raise SystemExit(str(e))
    return server, server.port


def request(attributes=b"", cookie=False):
    tid = (struct.pack("!I", COOKIE) + os.urandom(12)) if cookie else os.urandom(16)
    return struct.pack("!HH", 1, len(attributes)) + tid + attributes, tid


def attribute(kind, value):
    pad = (-len(value)) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def parse(data, padded):
    kind, length = struct.unpack("!HH", data[:4])
    attrs, at = {}, 20
    while at + 4 <= len(data):
        t, n = struct.unpack("!HH", data[at:at + 4])
        attrs.setdefault(t, data[at + 4:at + 4 + n])
        at += 4 + (n + 3) // 4 * 4 if padded else 4 + n
    return kind, data[4:20], attrs


def address(value):
    port, = struct.unpack("!H", value[2:4])
    return socket.inet_ntoa(value[4:8]), port


def exchange(sock, to, data, tid, wait=2):
    sock.sendto(data, to)
    sock.settimeout(wait)
    while True:
        answer, sender = sock.recvfrom(4096)
        if answer[4:20] == tid:
            return answer, sender


def unanswered(sock, to, data, tid):
    try:
        exchange(sock, to, data, tid, wait=0.3)
        return False
    except socket.timeout:
        return True


def client(bind="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, 0))
    return s


def command_line(binary):
    # A bad command line is status 2 with a message, never a server that starts.
    for args in (["--port", "99999"], ["--port", "-1"], ["--port", " 5000"], ["--port", "+5000"],
                 ["127.0.0.1:"], ["abc:5000"], ["300.1.1.1"], ["[::1]:3478"], ["--style", "nonsense"],
                 ["127.0.0.1:4000", "--alternate", "127.0.0.1:4001"],
                 ["127.0.0.1:4000", "--alternate", "127.0.0.2:4000"],
                 ["0.0.0.0:4000", "--alternate", "127.0.0.2"], ["--bogus"], ["3478"]):
        r = subprocess.run([binary, *args, "--lifetime", "1000"], capture_output=True, timeout=10)
        check(r.returncode == 2 and r.stderr.startswith(b"qelc-stun-server: ") and r.stderr.count(b"\n") == 2
              and b"try 'qelc-stun-server --help'" in r.stderr,
              f"{' '.join(args)!r}: exit 2 with one line and 'try --help' (got {r.returncode})")
    r = subprocess.run([binary, "--version"], capture_output=True, timeout=10)
    check(r.returncode == 0 and r.stdout.startswith(b"qelc-stun-server "), "--version")
    for args in (["--quiet=1"], ["--port=99999"]):
        r = subprocess.run([binary, *args, "--lifetime", "1000"], capture_output=True, timeout=10)
        check(r.returncode == 2, f"{args[0]}: exit 2")


def styles(binary):
    """The two styles after servers that answer only some requests."""
    change = attribute(0x0003, struct.pack("!I", 0))
    server, port = start(binary, "--alternate", "127.0.0.2", "--style=change-request-only")
    try:
        s = client()
        to = ("127.0.0.1", port)
        data, tid = request()
        check(unanswered(s, to, data, tid), "change-request-only: a bare request goes unanswered")
        data, tid = request(cookie=True)
        check(unanswered(s, to, data, tid), "change-request-only: a newer-format one without CHANGE-REQUEST too")
        data, tid = request(change)
        answer, sender = exchange(s, to, data, tid)
        kind, _, attrs = parse(answer, False)
        check(kind == 0x0101 and sender == to and address(attrs[0x0001]) == s.getsockname(),
              "change-request-only: CHANGE-REQUEST with flags 0 is answered from the same socket")
    finally:
        server.stop()
    server, port = start(binary, "--alternate", "127.0.0.2", "--style", "rfc5780")
    try:
        s = client()
        to = ("127.0.0.1", port)
        data, tid = request()
        check(unanswered(s, to, data, tid), "rfc5780: a classic request goes unanswered")
        data, tid = request(change)
        check(unanswered(s, to, data, tid), "rfc5780: a classic one with CHANGE-REQUEST too")
        data, tid = request(cookie=True)
        answer, sender = exchange(s, to, data, tid)
        kind, _, attrs = parse(answer, True)
        other = address(attrs[0x802C])
        check(kind == 0x0101 and 0x0020 in attrs and 0x0001 not in attrs and address(attrs[0x802B]) == to
              and other[0] == "127.0.0.2" and other[1] != port and len(attrs[0x8022]) % 4 != 0,
              "rfc5780: XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS, a padded SOFTWARE, no MAPPED-ADDRESS")
        for flags, want in ((6, other), (4, ("127.0.0.2", port)), (2, ("127.0.0.1", other[1]))):
            data, tid = request(attribute(0x0003, struct.pack("!I", flags)), cookie=True)
            answer, sender = exchange(s, to, data, tid)
            _, _, attrs = parse(answer, True)
            check(sender == want and address(attrs[0x802B]) == want, f"rfc5780: CHANGE-REQUEST {flags} answered from {want}")
        data, tid = request(cookie=True)
        answer, sender = exchange(s, ("127.0.0.2", port), data, tid)
        _, _, attrs = parse(answer, True)
        check(sender == ("127.0.0.2", port) and address(attrs[0x802C]) == ("127.0.0.1", other[1]),
              "rfc5780: OTHER-ADDRESS is relative to the socket asked")
    finally:
        server.stop()


def logging(binary):
    """What the log says: 420 where 420 was sent; with --quiet, nothing per datagram."""
    work = tempfile.mkdtemp()
    log = os.path.join(work, "log")
    server, port = start(binary, log=log)
    try:
        s = client()
        data, tid = request(attribute(0x0003, struct.pack("!I", 4)))
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, _ = parse(answer, False)
        time.sleep(0.1)
        with open(log) as f:
            line = [l for l in f if " request " in l][-1]
        check(kind == 0x0111 and " -> 420 " in line and " -> ok " not in line, f"the log says 420: {line.strip()}")
    finally:
        server.stop()
    quiet_log = os.path.join(work, "quiet")
    server, qport = start(binary, "--quiet", "--style", "cookie-only", log=quiet_log)
    try:
        s = client()
        for i in range(200):
            s.sendto(b"junk %d" % i if i % 2 else request()[0], ("127.0.0.1", qport))
        data, tid = request(cookie=True)
        exchange(s, ("127.0.0.1", qport), data, tid)
        check(os.path.getsize(quiet_log) == 0, "--quiet: no line per ignored datagram or request")
    finally:
        server.stop()
    # Each request is logged at its arrival: two that come 300 ms apart while
    # the server is stopped are logged that far apart, not both when it goes
    # on. The sends are timed from both sides (a few ms for rounding).
    arrivals = os.path.join(work, "arrivals")
    server, port = start(binary, "--script", "silent", log=arrivals)
    try:
        time.sleep(0.1)
        s = client()
        os.kill(server.pid, signal.SIGSTOP)
        sent = []
        for pause in (0.3, 0.2):
            before = time.monotonic()
            s.sendto(request()[0], ("127.0.0.1", port))
            sent.append((before, time.monotonic()))
            time.sleep(pause)
        os.kill(server.pid, signal.SIGCONT)
        low, high = (sent[1][0] - sent[0][1]) * 1000 - 3, (sent[1][1] - sent[0][0]) * 1000 + 3
        times = []
        for _ in range(100):
            with open(arrivals) as f:
                times = [int(l.split()[0]) for l in f if " request " in l]
            if len(times) == 2:
                break
            time.sleep(0.02)
        gap = times[1] - times[0] if len(times) == 2 else None
        check(gap is not None and low <= gap <= high,
              f"requests are logged as they came, not as read: {gap} ms apart, sent {low + 3:.0f} ms apart")
    finally:
        os.kill(server.pid, signal.SIGCONT)
        server.stop()


def worker_that_cannot_start(binary):
    """A thread the system refuses (the process limit of a user id that runs
    nothing else) ends the server before it announces itself: never a
    half-server behind a port file."""
    if os.geteuid() != 0 or not shutil.which("prlimit") or not shutil.which("setpriv"):
        print("skip a worker that cannot start: needs root, prlimit and setpriv")
        return
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    copy = os.path.join(work, "server")
    shutil.copy(binary, copy)
    port_file = os.path.join(work, "port")
    r = subprocess.run(["prlimit", "--nproc=3", "setpriv", "--reuid=64999", "--regid=64999", "--clear-groups", "--",
                        copy, "127.0.0.1:0", "--workers", "8", "--port-file", port_file, "--lifetime", "5000"],
                       capture_output=True, timeout=20)
    check(r.returncode == 1 and b"cannot start worker " in r.stderr and b" of 8: " in r.stderr
          and b"listening on" not in r.stdout and not os.path.exists(port_file),
          f"a worker that cannot start ends the server with a message (exit {r.returncode}: {r.stderr.strip()!r})")


def spread_limit(binary):
    """Steered by source address, one address's requests from 100 ports all
    meet the same worker and its one bucket: the limit is the address's, not
    4 times it."""
    server, port = start(binary, "--workers", "4", "--rate-limit", "20")
    try:
        sockets = [client("127.0.0.77") for _ in range(100)]
        ids = []
        for s in sockets:
            data, tid = request()
            ids.append(tid)
            s.sendto(data, ("127.0.0.1", port))
        got = 0
        for s, tid in zip(sockets, ids):
            s.settimeout(0.3 if got == 0 else 0.05)
            try:
                got += s.recv(4096)[4:20] == tid
            except socket.timeout:
                pass
        check(40 <= got < 70, f"4 workers, rate limit 20/s: {got} of 100 requests from 100 ports of one address answered")
    finally:
        server.stop()


def workers(binary):
    """Several workers: each answer still leaves from the socket the request or
    its CHANGE-REQUEST names, whichever worker the kernel gave the client to;
    a port another server holds is refused, not shared; the counters and the
    rate limit."""
    server, port = start(binary, "--alternate", "127.0.0.2", "--workers", "4")
    try:
        probe = client()
        data, tid = request()
        _, attrs = parse(exchange(probe, ("127.0.0.1", port), data, tid)[0], False)[::2]
        alternate = address(attrs[0x0005])
        wrong = []
        # Many client addresses, so that every worker gets some of them.
        for i in range(32):
            s = client("127.0.0.%d" % (10 + i))
            for flags, want in ((0, ("127.0.0.1", port)), (6, alternate), (4, ("127.0.0.2", port)),
                                (2, ("127.0.0.1", alternate[1]))):
                data, tid = request(attribute(0x0003, struct.pack("!I", flags)), cookie=bool(i % 2))
                answer, sender = exchange(s, ("127.0.0.1", port), data, tid)
                _, _, attrs = parse(answer, bool(i % 2))
                origin = address(attrs[0x0004] if i % 2 == 0 else attrs[0x802B])
                if sender != want or origin != want:
                    wrong.append((flags, sender, origin))
            s.close()
        check(not wrong, f"4 workers: 128 answers each from the socket asked for and naming it (wrong: {wrong[:3]})")
        spread_limit(binary)
        r = subprocess.run([binary, "127.0.0.1:%d" % port, "--workers", "2", "--lifetime", "1000"],
                           capture_output=True, timeout=10)
        check(r.returncode == 1 and b"cannot bind 127.0.0.1:%d" % port in r.stderr,
              "a second server on the same port fails instead of sharing it (exit %d)" % r.returncode)
    finally:
        server.stop()
    worker_that_cannot_start(binary)
    work = tempfile.mkdtemp()
    log = os.path.join(work, "log")
    proc = subprocess.Popen([binary, "127.0.0.1:0", "--port-file", os.path.join(work, "port"), "--quiet",
                             "--workers", "2", "--rate-limit", "20", "--lifetime", "30000", "--log", log],
                            stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(work, "port")):
                break
            time.sleep(0.02)
        with open(os.path.join(work, "port")) as f:
            qport = int(f.read())
        # One socket, so one worker: a burst of 120 against a bucket of 40,
        # in slices that no receive buffer of a slow machine overflows.
        s = client()
        ids = set()
        for i in range(120):
            data, tid = request()
            ids.add(tid)
            s.sendto(data, ("127.0.0.1", qport))
            s.sendto(b"junk", ("127.0.0.1", qport))
            if i % 20 == 19:
                time.sleep(0.002)
        got = 0
        s.settimeout(0.5)
        try:
            while True:
                if s.recvfrom(4096)[0][4:20] in ids:
                    got += 1
        except socket.timeout:
            pass
        os.kill(proc.pid, signal.SIGUSR1)
        line = ""
        for _ in range(100):
            with open(log) as f:
                lines = [l for l in f if " stats now total: " in l]
            if lines:
                line = lines[-1]
                break
            time.sleep(0.02)
        fields = dict(zip(line.split()[4::2], map(int, line.split()[5::2]))) if line else {}
        # The refill while a slow machine reads the burst may let some more
        # through, and each time the bucket runs dry again counts anew.
        check(40 <= got < 100 and fields.get("requests") == 120 and fields.get("answered") == got
              and fields.get("dropped") == 120 - got
              and fields.get("rate-limited-sources", 0) >= 1 and fields.get("not-requests") == 120,
              f"rate limit 20/s: {got} of a burst of 120 answered; SIGUSR1 counters: {line.strip()}")
    finally:
        proc.terminate()
        proc.wait()
    with open(log) as f:
        tail = f.read()
    check(" stats at-exit worker 2: " in tail and " stats at-exit total: " in tail,
          "counters by worker and in total at exit")


def main():
    binary = sys.argv[1]
    command_line(binary)
    styles(binary)
    logging(binary)
    workers(binary)
    # Four sockets, CHANGE-REQUEST, 420, RESPONSE-ADDRESS.
    server, port = start(binary, "--alternate", "127.0.0.2")
    try:
        s = client()
        data, tid = request()
        answer, sender = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, attrs = parse(answer, False)
        alternate = address(attrs[0x0005])
        check(kind == 0x0101 and address(attrs[0x0001]) == s.getsockname(), "classic answer maps the client")
        check(address(attrs[0x0004]) == sender == ("127.0.0.1", port), "SOURCE-ADDRESS is the answering socket")
        check(alternate[0] == "127.0.0.2" and alternate[1] != port, "CHANGED-ADDRESS names the alternate address and port")
        for flags, want in ((6, alternate), (4, ("127.0.0.2", port)), (2, ("127.0.0.1", alternate[1]))):
            data, tid = request(attribute(0x0003, struct.pack("!I", flags)))
            answer, sender = exchange(s, ("127.0.0.1", port), data, tid)
            _, _, attrs = parse(answer, False)
            check(sender == want and address(attrs[0x0004]) == want, f"CHANGE-REQUEST {flags} answered from {want}")
        data, tid = request(attribute(0x0031, b"\0\0\0\0"))
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, attrs = parse(answer, False)
        check(kind == 0x0111 and attrs[0x0009][2:4] == b"\x04\x14" and attrs[0x000A][:2] == b"\x00\x31",
              "unknown comprehension-required attribute gets 420 listing it")
        data, tid = request(attribute(0x0031, b"\0\0\0\0"), cookie=True)
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, attrs = parse(answer, True)
        check(kind == 0x0111 and attrs[0x000A] == b"\x00\x31", "the same for a cookie request, in the newer format")
        other = client()
        target = struct.pack("!xBH4s", 1, other.getsockname()[1], socket.inet_aton("127.0.0.1"))
        data, tid = request(attribute(0x0002, target))
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        other.settimeout(0.3)
        try:
            other.recvfrom(4096)
            reflected = True
        except socket.timeout:
            reflected = False
        check(not reflected, "RESPONSE-ADDRESS is not followed: the answer went to the source only")
        # RESPONSE-PORT: the request's own address at the port it names, even
        # when a RESPONSE-ADDRESS names another host; classic and newer format.
        port_peer = client()
        decoy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        decoy.bind(("127.0.0.3", port_peer.getsockname()[1]))
        elsewhere = struct.pack("!xBH4s", 1, port_peer.getsockname()[1], socket.inet_aton("127.0.0.3"))
        for cookie in (False, True):
            data, tid = request(attribute(0x0027, struct.pack("!HH", port_peer.getsockname()[1], 0)) +
                                attribute(0x0002, elsewhere), cookie=cookie)
            s.sendto(data, ("127.0.0.1", port))
            landed = []
            for name, sock in (("named port", port_peer), ("source", s), ("other address", decoy)):
                sock.settimeout(0.3)
                try:
                    while sock.recvfrom(4096)[0][4:20] != tid:
                        pass
                    landed.append(name)
                except socket.timeout:
                    pass
            check(landed == ["named port"],
                  f"RESPONSE-PORT ({'newer' if cookie else 'classic'}): the answer went to the source address "
                  f"at the named port only (went to: {', '.join(landed) or 'nowhere'})")
        data, tid = request(cookie=True)
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, attrs = parse(answer, True)
        xa, xp = address(attrs[0x0020])
        xa = socket.inet_ntoa(bytes(a ^ b for a, b in zip(socket.inet_aton(xa), struct.pack("!I", COOKIE))))
        check((xa, xp ^ 0x2112) == s.getsockname() and address(attrs[0x0001]) == s.getsockname(),
              "cookie request: XOR-MAPPED-ADDRESS and MAPPED-ADDRESS")
        check(address(attrs[0x802B]) == ("127.0.0.1", port) and address(attrs[0x802C]) == alternate,
              "cookie request: RESPONSE-ORIGIN and OTHER-ADDRESS")
    finally:
        server.stop()

    # Bound to the wildcard: the address the request went to, never 0.0.0.0.
    server, port = start(binary, address="0.0.0.0:0")
    try:
        s = client()
        for dest in ("127.0.0.1", "127.0.0.3"):
            data, tid = request()
            answer, sender = exchange(s, (dest, port), data, tid)
            _, _, attrs = parse(answer, False)
            src, changed = address(attrs[0x0004]), address(attrs[0x0005])
            check(sender == (dest, port) and src == (dest, port) and changed[0] == dest,
                  f"wildcard server names and answers from {dest}")
        data, tid = request(attribute(0x0003, struct.pack("!I", 4)))
        answer, _ = exchange(s, ("127.0.0.1", port), data, tid)
        kind, _, attrs = parse(answer, False)
        check(kind == 0x0111 and attrs[0x0009][2:4] == b"\x04\x14",
              "without an alternate address a change of address gets 420")
    finally:
        server.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
