"""One request run as a whole process: the probe beside Debian's stun
client."""

import shutil
import subprocess
import time

from ..run import log


def collect(run):
    if not run.ports:
        return {}
    log("=== one request as a command")
    return command_times(run.probe, run.ports[0], 3 if run.smoke else 30)


def command_times(probe, port, runs):
    """Median wall time of one request run as a whole process: our probe and
    Debian's stun client (its test 1: a single Binding Request), in turn."""
    stun = shutil.which("stun")
    commands = {}
    if probe:
        commands["ours"] = [probe, "127.0.0.1", str(port)]
    if stun:
        commands["stun"] = [stun, "127.0.0.1:%d" % port, "1"]
    times = {k: [] for k in commands}
    for _ in range(runs):
        for key, cmd in commands.items():
            start = time.perf_counter()
            try:
                r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            except subprocess.TimeoutExpired:
                continue
            if r.returncode == 0:
                times[key].append((time.perf_counter() - start) * 1e3)
    def median(v):
        v = sorted(v)
        return v[len(v) // 2] if v else None
    return {k: median(v) for k, v in times.items()}


def rows(run, t, times):
    if not times:
        return
    t.add("One request as a command (start to exit)", times.get("ours"), times.get("stun"), "ms",
          note=("ref: Debian stun client, test 1" if times.get("ours") is not None
                else "probe not built"))
