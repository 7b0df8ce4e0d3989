"""Running the Google Benchmark programs and reading what they found."""

import json
import os
import shutil
import subprocess

from .run import log


def run_suite(run, exe, args, timeout, tag="", prefix=None):
    """Runs one Google Benchmark binary; returns {name: record}. A suite
    that fails or times out is noted in run.failed_suites."""
    name = os.path.basename(exe) + tag
    out = os.path.join(run.tmp, name + ".json")
    cmd = (prefix or []) + [exe] + args + ["--benchmark_out=" + out, "--benchmark_out_format=json"]
    log("=== " + name)
    try:
        r = subprocess.run(cmd, timeout=timeout)
    except subprocess.TimeoutExpired:
        log("%s: timed out after %d s" % (name, timeout))
        run.failed_suites.append(name + " (timed out)")
        return {}
    if r.returncode != 0:
        log("%s: exit code %d" % (name, r.returncode))
        run.failed_suites.append("%s (exit code %d)" % (name, r.returncode))
    try:
        data = json.load(open(out))
    except (OSError, ValueError):
        return {}
    records = {}
    for b in data.get("benchmarks", []):
        # Strip the parameters Google Benchmark appends ("/min_time:0.5/...").
        parts = [p for p in b["name"].split("/")
                 if p != "real_time" and (":" not in p or p.startswith("threads:"))]
        records["/".join(parts)] = b
    return records


def ns_per_iteration(rec):
    if rec is None or rec.get("error_occurred"):
        return None
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[rec.get("time_unit", "ns")]
    return rec["real_time"] * scale


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def strace_counts(path):
    """{syscall: calls} and the total from `strace -c` output."""
    calls, total = {}, None
    for line in open(path):
        f = line.split()
        if len(f) < 5 or not f[3].isdigit():
            continue
        if f[-1] == "total":
            total = int(f[3])
        else:
            calls[f[-1]] = int(f[3])
    return calls, total


def syscalls_per_request(exe, common, who, counts, tmp):
    """System calls of `who`'s requests: strace -c -f at two request counts,
    the difference divided by the difference, so start-up and warm-up drop out."""
    strace = shutil.which("strace")
    if strace is None:
        return "strace not installed"
    seen = []
    for n in counts:
        out = os.path.join(tmp, "strace-%s-%d.txt" % (who, n))
        cmd = [strace, "-f", "-c", "-o", out, exe] + common + [
            "--requests=%d" % n, "--benchmark_filter=^Calls/%s/" % who]
        try:
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        except subprocess.TimeoutExpired:
            return "strace run timed out"
        if r.returncode != 0 or not os.path.exists(out):
            return "strace run failed (%d)" % r.returncode
        seen.append(strace_counts(out))
    (c1, t1), (c2, t2) = seen
    span = counts[1] - counts[0]
    if t1 is None or t2 is None:
        return "no strace summary"
    names = set(c1) | set(c2)
    return {"total": (t2 - t1) / span,
            "calls": {k: (c2.get(k, 0) - c1.get(k, 0)) / span for k in names
                      if abs(c2.get(k, 0) - c1.get(k, 0)) > 0}}


def run_named(run, name, timeout):
    """The records of the suite program of this build called name, with the
    servers' common arguments; none, said in the log, when it is not built."""
    exe = run.suite(name)
    if exe is None:
        log("=== %s: not built" % name)
        return {}
    return run_suite(run, exe, run.common, timeout)
