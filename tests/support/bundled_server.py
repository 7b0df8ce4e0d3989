"""The bundled STUN server (qelc-stun-server) as a process of a test or a
benchmark: started on a free loopback port, ready once it has written that
port to its port file, stopped again. Every Python program of the tree that
starts the server starts it here. Standard library only."""

import os
import shutil
import subprocess
import tempfile
import time


class ServerNotStarted(Exception):
    """The server exited, or wrote no port within the wait; the message
    carries what it printed on standard error."""


class BundledServer:
    """One server process, listening once the constructor returns.

    options are the server's own (--style, --script, --alternate ...);
    log=None gives --quiet, a path --log PATH; cpu pins the process to one
    CPU. The lifetime bounds a server that its user fails to stop. Use it as
    a context manager, or call stop()."""

    def __init__(self, binary, *options, address="127.0.0.1:0", log=None, lifetime_ms=120000, cpu=None,
                 wait_s=20.0):
        self.work = tempfile.mkdtemp(prefix="qelc-server-")
        port_file = os.path.join(self.work, "port")
        self.stderr_path = os.path.join(self.work, "stderr")
        logging = ["--quiet"] if log is None else ["--log", log]
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [binary, address, "--port-file", port_file, "--lifetime", str(lifetime_ms), *logging, *options],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=pin)
        try:
            self.port = self._wait_for_port(port_file, wait_s)
        except ServerNotStarted:
            self.stop()
            raise

    def _wait_for_port(self, port_file, wait_s):
        # The file can be seen before its digits are in it.
        deadline = time.monotonic() + wait_s
        while True:
            try:
                with open(port_file) as f:
                    port = int(f.read().strip() or 0)
                if 0 < port < 65536:
                    return port
            except (OSError, ValueError):
                pass
            if self.process.poll() is not None:
                raise ServerNotStarted("the server exited with %d at start: %s" % (
                    self.process.returncode, self.stderr_text()))
            if time.monotonic() > deadline:
                raise ServerNotStarted("the server wrote no port within %g s: %s" % (wait_s, self.stderr_text()))
            time.sleep(0.01)

    @property
    def pid(self):
        return self.process.pid

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def stop(self):
        """Ends the process (SIGTERM, after 5 s SIGKILL) and removes its files."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
