"""The STUN servers the suites talk to, on loopback: the bundled one
(started by the tests' one launcher) or, where it is not built, Debian's
stund. Every server started here is stopped here and also stops by itself
after a fixed lifetime."""

import os
import shutil
import socket
import struct
import subprocess
import sys

from .run import ROOT

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from bundled_server import BundledServer, ServerNotStarted  # noqa: E402

# Servers stop by themselves after this, should the driver itself be killed.
SERVER_LIFETIME_MS = {"full": 20 * 60 * 1000, "smoke": 5 * 60 * 1000}


def binding_request(tid):
    return struct.pack("!HH", 1, 0) + tid


def server_answers(port, tries=50):
    """True once a classic Binding Request to 127.0.0.1:port is answered."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.1)
    try:
        for i in range(tries):
            tid = os.urandom(16)
            s.sendto(binding_request(tid), ("127.0.0.1", port))
            try:
                data, _ = s.recvfrom(2048)
                if len(data) >= 20 and data[4:20] == tid:
                    return True
            except socket.timeout:
                pass
    finally:
        s.close()
    return False


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Servers:
    """Server processes on loopback, one port each, stopped on exit."""

    def __init__(self):
        self.bundled = []
        self.procs = []
        self.ports = []
        self.kind = None

    def start_bundled(self, exe, count, lifetime_ms, cpus=None):
        """cpus: the CPU each server is pinned to, one per server."""
        for i in range(count):
            try:
                server = BundledServer(exe, "--quiet", log=os.devnull, lifetime_ms=lifetime_ms,
                                       cpu=cpus[i % len(cpus)] if cpus else None)
            except ServerNotStarted:
                return False
            self.bundled.append(server)
            if not server_answers(server.port):
                return False
            self.ports.append(server.port)
        self.kind = "bundled qelc-stun-server"
        return True

    def start_stund(self, count):
        """Debian's stun-server, when the bundled one is not built yet."""
        exe = shutil.which("stund") or ("/usr/sbin/stund" if os.path.exists("/usr/sbin/stund") else None)
        if exe is None:
            return False
        for i in range(count):
            port = free_udp_port()
            p = subprocess.Popen([exe, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", str(port),
                                  "-o", str(free_udp_port())],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            if not server_answers(port):
                return False
            self.ports.append(port)
        self.kind = "Debian stund (bundled server not built)"
        return True

    def stop(self):
        for server in self.bundled:
            server.stop()
        self.bundled = []
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
