"""The machine the run is on: what it is, which commit it measures, and
which of its CPUs are the idlest."""

import os
import platform
import subprocess
import time

from .run import ROOT


def machine():
    model = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "python": platform.python_version()}


def commit():
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                       capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def cpu_idle_times():
    """{cpu: idle jiffies} from /proc/stat; empty where it cannot be read."""
    idle = {}
    try:
        for line in open("/proc/stat"):
            f = line.split()
            if f[0].startswith("cpu") and f[0] != "cpu":
                idle[int(f[0][3:])] = int(f[4]) + int(f[5])
    except (OSError, ValueError, IndexError):
        return {}
    return idle


def choose_cpus():
    """CPUs this process may use, the idlest over a second first: the pinned
    pairs take the first ones, the single-request regimes the first two, so
    the other work on a shared machine disturbs the pinned figures least."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        allowed = list(range(os.cpu_count() or 1))
    first = cpu_idle_times()
    time.sleep(1.0)
    second = cpu_idle_times()
    if not first or not second:
        return allowed
    return sorted(allowed, key=lambda c: (-(second.get(c, 0) - first.get(c, 0)), c))
