#!/usr/bin/env python3
"""Side-by-side performance suite: builds in Release, starts the bundled STUN
server(s) on loopback, runs every figure in one run and prints one table:
figure, ours, reference, ratio, goal, met. Writes the same table to
bench/results/latest.md and latest.json.

  bench/run.py                 full run (a few minutes)
  bench/run.py --before REV    the same, with the library as built from git
                               revision REV measured beside it, alternating
  bench/run.py --smoke         every figure very briefly, nothing judged (CI)

Request latency is measured with client and server on different CPUs and on
one CPU (both pinned), and unpinned; scaling with each client thread and its
server pinned to a CPU of their own, beside the unpinned run. System calls per
request come from `strace -c -f` at two request counts (the difference), heap
calls from a preloaded counter of every malloc-family call of the process.

Only loopback is ever contacted; every server started here is stopped here and
also stops by itself after a fixed lifetime.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The waits after each send, read from the built code (qelc_schedule); the
# intervals between sends are all but the last.
SCHEDULE = []
PEER_PACKAGES = ["libnice-dev", "stun-server", "stun-client", "strace"]
# Pinned pairs stop at the largest count with a goal.
PINNED_PAIRS = 8
PINNED_RUNS = 3
# Servers stop by themselves after this, should the driver itself be killed.
SERVER_LIFETIME_MS = {"full": 20 * 60 * 1000, "smoke": 5 * 60 * 1000}
NOT_BUILT = "shipped library not built"


def log(text):
    print(text, flush=True)


# --- setup -----------------------------------------------------------------

def install_peers():
    """Peers come from Debian's archive; installed only when missing."""
    missing = []
    for pkg in PEER_PACKAGES:
        q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                           capture_output=True, text=True)
        if "install ok installed" not in q.stdout:
            missing.append(pkg)
    if not missing:
        return
    if os.geteuid() != 0:
        log("peers missing and not root, going on without: " + " ".join(missing))
        return
    log("installing peers: " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   env=env, check=False)


def build(build_dir, jobs):
    log("=== configure and build (Release) in " + os.path.relpath(build_dir, ROOT))
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQELC_BUILD_BENCH=ON",
                    "-DQELC_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)], check=True)


def find_file(build_dir, names):
    for dirpath, _, files in os.walk(build_dir):
        if "CMakeFiles" in dirpath:
            continue
        for name in names:
            if name in files:
                return os.path.join(dirpath, name)
    return None


# --- servers ---------------------------------------------------------------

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
        self.procs = []
        self.ports = []
        self.kind = None
        self.tmp = tempfile.mkdtemp(prefix="qelc-bench-")

    def start_bundled(self, exe, count, lifetime_ms, cpus=None):
        """cpus: the CPU each server is pinned to, one per server."""
        for i in range(count):
            port_file = os.path.join(self.tmp, "port%d-%d" % (len(self.procs), i))
            pin = None
            if cpus:
                cpu = cpus[i % len(cpus)]
                pin = lambda cpu=cpu: os.sched_setaffinity(0, {cpu})
            p = subprocess.Popen([exe, "127.0.0.1", "--port", "0", "--port-file", port_file,
                                  "--log", os.devnull, "--quiet", "--lifetime", str(lifetime_ms)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pin)
            self.procs.append(p)
            for _ in range(100):
                if os.path.exists(port_file) or p.poll() is not None:
                    break
                time.sleep(0.02)
            try:
                port = int(open(port_file).read().strip())
            except (OSError, ValueError):
                return False
            if not server_answers(port):
                return False
            self.ports.append(port)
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
        shutil.rmtree(self.tmp, ignore_errors=True)


# --- running the suites ----------------------------------------------------

FAILED_SUITES = []


def run_suite(exe, args, out_dir, timeout, tag="", prefix=None):
    """Runs one Google Benchmark binary; returns {name: record}."""
    name = os.path.basename(exe) + tag
    out = os.path.join(out_dir, name + ".json")
    cmd = (prefix or []) + [exe] + args + ["--benchmark_out=" + out, "--benchmark_out_format=json"]
    log("=== " + name)
    try:
        r = subprocess.run(cmd, timeout=timeout)
    except subprocess.TimeoutExpired:
        log("%s: timed out after %d s" % (name, timeout))
        FAILED_SUITES.append(name + " (timed out)")
        return {}
    if r.returncode != 0:
        log("%s: exit code %d" % (name, r.returncode))
        FAILED_SUITES.append("%s (exit code %d)" % (name, r.returncode))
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


# --- the table -------------------------------------------------------------

class Table:
    def __init__(self, judged):
        self.rows = []
        self.judged = judged

    def add(self, figure, ours, reference, unit, goal=None, check=None, ratio=None, note=""):
        if ratio is None and ours is not None and reference not in (None, 0):
            ratio = ours / reference
        met = None
        if self.judged and check is not None and ours is not None:
            met = bool(check(ours, reference, ratio))
        self.rows.append({"figure": figure, "unit": unit, "ours": ours, "reference": reference,
                          "ratio": ratio, "goal": goal or "", "met": met, "note": note})

    @staticmethod
    def fmt(v):
        if v is None:
            return "—"
        if isinstance(v, str):
            return v
        if abs(v) >= 100:
            return "%.0f" % v
        if abs(v) >= 10:
            return "%.1f" % v
        return "%.3g" % v

    def cells(self, row):
        met = {True: "yes", False: "NO", None: "—"}[row["met"]]
        ratio = "—" if row["ratio"] is None else "%.3g" % row["ratio"]
        return [row["figure"], row["unit"], self.fmt(row["ours"]), self.fmt(row["reference"]),
                ratio, row["goal"] or "—", met, row["note"]]

    def text(self):
        head = ["figure", "unit", "ours", "reference", "ratio", "goal", "met", "note"]
        lines = [head] + [self.cells(r) for r in self.rows]
        widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
        return "\n".join("  ".join(c.ljust(w) for c, w in zip(l, widths)).rstrip() for l in lines)

    def markdown(self):
        head = ["figure", "unit", "ours", "reference", "ratio", "goal", "met", "note"]
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for r in self.rows:
            out.append("| " + " | ".join(c.replace("|", "\\|") for c in self.cells(r)) + " |")
        return "\n".join(out)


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


BEFORE = []  # (figure, unit, before, after): the earlier build beside this one


def compare(figure, unit, before, after):
    if before is not None or after is not None:
        BEFORE.append({"figure": figure, "unit": unit, "before": before, "after": after,
                       "ratio": after / before if before and after is not None else None})


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def codec_rounds(rec, key, who):
    """ns of each round ("Codec/key/who/n"), or the one figure of a suite
    without rounds."""
    if "Codec/%s/%s" % (key, who) in rec:
        return [ns_per_iteration(rec["Codec/%s/%s" % (key, who)])]
    found = sorted((int(k.rsplit("/", 1)[1]), ns_per_iteration(v)) for k, v in rec.items()
                   if k.startswith("Codec/%s/%s/" % (key, who)) and k.rsplit("/", 1)[1].isdigit())
    return [v for _, v in found]


def codec_figure(rec, key, who="Ours"):
    """The fastest round of ours and of libnice (the machine's noise only
    ever adds), their ratio, and the median of the rounds' own ratios."""
    ours = [v for v in codec_rounds(rec, key, who) if v is not None]
    nice = [v for v in codec_rounds(rec, key, "Nice") if v is not None]
    if not ours or not nice:
        return (min(ours) if ours else None), (min(nice) if nice else None), None, None
    ratios = [o / n for o, n in zip(ours, nice)]
    return min(ours), min(nice), min(ours) / min(nice), median(ratios)


def codec_rows(t, rec, before_rec):
    goals = {"DecodeResponse": 0.7, "DecodeError": 1.0, "EncodeRequest": 0.7}
    for figure, key in [("decode Binding Response (56 B) + mapped address", "DecodeResponse"),
                        ("decode Binding Error Response, 11-char phrase", "DecodeError"),
                        ("encode Binding Request", "EncodeRequest")]:
        ours, nice, ratio, spread = codec_figure(rec, key)
        goal = goals[key]
        rounds = len(codec_rounds(rec, key, "Ours"))
        note = ("ref: libnice parser; fastest of %d alternating rounds each; median of the rounds' "
                "ratios %s" % (rounds, "—" if spread is None else "%.3g" % spread)
                if ours is not None else "codec not built")
        old, _, old_ratio, _ = codec_figure(before_rec, key)
        if old_ratio is not None:
            note += "; before: %.3g × libnice" % old_ratio
            compare("Codec: %s, × libnice" % figure, "ratio", old_ratio, ratio)
        t.add("Codec: " + figure, ours, nice, "ns", "≤ %.3g × libnice" % goal,
              lambda o, r, q, g=goal: q is not None and q <= g, ratio=ratio, note=note)
    block = min([v for v in codec_rounds(rec, "EncodeRequest", "HeapBlock") if v is not None], default=None)
    nice = min([v for v in codec_rounds(rec, "EncodeRequest", "Nice") if v is not None], default=None)
    if block is not None:
        t.add("Codec: the request's one heap block alone", block, nice, "ns",
              note="allocate + copy + free of 20 bytes: the share of the encode that its "
                   "one output allocation fixes; libnice writes into the caller's buffer")


REGIMES = [("cross", "client and server on different CPUs", 1.10),
           ("same", "client and server pinned to one CPU", 1.3)]
# Below libnice with a margin, so that a lead survives the machine's noise.
NICE_GOAL = 0.95
LADDER = [("design", "the design's calls",
           "the socket's identity (fstat), FIONBIO on and off, IP_RECVERR read, on and off, sendto, ppoll, "
           "recvfrom, with the library's arguments: what the design costs with no user-space work"),
          ("calls", "+ the wake descriptor",
           "the design's calls + a 10th call (an fstat, as the identity check after the wait) + a socket "
           "pair's read end polled after the socket, as the library's wait does"),
          ("bookkeeping", "+ the counted bookkeeping",
           "the calls above + as many lock pairs, clock readings, heap calls and thread-local lookups as the "
           "counter finds in one request of the library")]


def round_ratios(rounds, series, reference="floor", field="p50_us"):
    """Per-round ratios series/reference of the medians, for the rounds that
    have both."""
    out = []
    for r in rounds:
        a, b = r.get("%s_%s" % (series, field)), r.get("%s_%s" % (reference, field))
        if a is not None and b:
            out.append(a / b)
    return out


def spread(values):
    return "%.3g–%.3g over %d rounds" % (min(values), max(values), len(values)) if values else "no rounds"


def ladder_shares(rounds, library, bookkeeping):
    """Shares of the gap library − floor that each ladder step explains, from
    the medians of the rounds' ratios: design, wake descriptor, bookkeeping,
    the rest."""
    lib = median(round_ratios(rounds, library))
    steps = [median(round_ratios(rounds, k)) for k in ("design", "calls", bookkeeping)]
    if lib is None or any(v is None for v in steps) or lib <= 1.0:
        return None
    points = [1.0] + steps + [lib]
    gap = lib - 1.0
    return [(points[i + 1] - points[i]) / gap for i in range(4)]


LADDER_SHARES = {}  # regime -> {"after": shares, "before": shares}


def request_rows(t, regimes):
    for key, words, goal in REGIMES:
        rounds = [r.get("Request/Loopback", {}) for r in regimes.get(key, [])]
        rounds = [r for r in rounds if r]
        if not rounds:
            t.add("Request, %s: median vs raw round trip" % words, None, None, "×",
                  note=NOT_BUILT if regimes.get(key) else "not run")
            continue
        ours = round_ratios(rounds, "ours")
        fails = "failures ours/floor/libnice %s/%s/%s" % tuple(
            Table.fmt(sum(r.get(k + "_failures", 0) for r in rounds)) for k in ("ours", "floor", "nice"))
        note = "median of the rounds' ratios, %s; %s" % (spread(ours), fails)
        old = round_ratios(rounds, "before")
        if old:
            note += "; before: %.3g × floor (%s)" % (median(old), spread(old))
            compare("Request median, %s, × raw round trip" % words, "ratio", median(old), median(ours))
        if ours and min(ours) <= goal < max(ours):
            note += "; the rounds' spread spans the goal"
        t.add("Request, %s: median vs raw round trip" % words, median(ours), 1.0, "×",
              "≤ %.3g × floor" % goal, lambda o, f, q, g=goal: o is not None and o <= g, ratio=median(ours),
              note=note)
        nice = round_ratios(rounds, "ours", "nice")
        note = "median of the rounds' ratios, %s" % spread(nice)
        old_nice = round_ratios(rounds, "before", "nice")
        if old_nice:
            note += "; before: %.3g × libnice" % median(old_nice)
            compare("Request median, %s, × libnice bind" % words, "ratio", median(old_nice), median(nice))
        if nice and min(nice) <= NICE_GOAL < max(nice):
            note += "; the rounds' spread spans the goal"
        t.add("Request, %s: median vs libnice bind" % words, median(nice), 1.0, "×",
              "< %.3g × libnice" % NICE_GOAL, lambda o, n, q: o is not None and o < NICE_GOAL,
              ratio=median(nice), note=note)
        # The ladder: the floor wrapped in the design's calls, then in what
        # the library adds step by step.
        for series, label, what in LADDER:
            v = round_ratios(rounds, series)
            if v:
                t.add("Request, %s: raw round trip %s" % (words, label), median(v), 1.0, "×",
                      ratio=median(v), note="%s; %s" % (what, spread(v)))
        v = round_ratios(rounds, "bookkeeping_before")
        if v:
            t.add("Request, %s: raw round trip + the calls + the earlier build's bookkeeping" % words, median(v),
                  1.0, "×", ratio=median(v), note="the earlier build's counts; %s" % spread(v))
        shares = {"after": ladder_shares(rounds, "ours", "bookkeeping")}
        if old:
            shares["before"] = ladder_shares(rounds, "before", "bookkeeping_before")
        LADDER_SHARES[key] = shares
        for which, sh in shares.items():
            if sh is not None:
                t.add("Request, %s: share of the gap, %s (design / wake descriptor / bookkeeping / rest)" % (
                    words, "this build" if which == "after" else "before"), None, None, "share",
                      note=" / ".join("%.0f %%" % (100 * x) for x in sh))
        cpu = round_ratios(rounds, "ours", "floor", "cpu_p50_us")
        if cpu:
            note = "median thread CPU, user + kernel, × the floor's; %s" % spread(cpu)
            old_cpu = round_ratios(rounds, "before", "floor", "cpu_p50_us")
            if old_cpu:
                note += "; before: %.3g" % median(old_cpu)
                compare("CPU per request (%s), × raw round trip" % words, "ratio", median(old_cpu), median(cpu))
            t.add("Request, %s: CPU per request vs raw round trip" % words, median(cpu), 1.0, "×",
                  ratio=median(cpu), note=note)
        p99 = round_ratios(rounds, "ours", "floor", "p99_us")
        if p99:
            t.add("Request, %s: p99 vs raw round trip" % words, median(p99), 1.0, "×", ratio=median(p99),
                  note=spread(p99))


def scaling(rec, who, n):
    one = rec.get("Threads/%s/threads:1" % who, {}).get("items_per_second")
    many = rec.get("Threads/%s/threads:%d" % (who, n), {}).get("items_per_second")
    if not one or not many or rec.get("Threads/%s/threads:%d" % (who, n), {}).get("failures"):
        return None
    return many / (one * n)


def thread_rows(t, rec, pinned, pinned_cpus):
    """pinned: records of the run with each thread and its server on a CPU of
    their own (pinned_cpus); rec: the unpinned run."""
    # Pinned pairs are judged against the floor's own scaling in the same run:
    # what the machine's other work takes is the floor's loss too.
    goals = {4: 0.95, 8: 0.95}
    for label, data in (("pinned pairs", pinned), ("unpinned", rec)):
        counts = sorted({int(k.split("threads:")[1]) for k in data if k.startswith("Threads/Ours/threads:")})
        base = data.get("Threads/Ours/threads:1", {}).get("items_per_second")
        for n in counts:
            r = data.get("Threads/Ours/threads:%d" % n, {})
            ours, failures = r.get("items_per_second"), r.get("failures")
            linear = base * n if base else None
            goal = goals.get(n) if label == "pinned pairs" else None
            fits = n <= len(pinned_cpus)
            judged = goal is not None and fits
            parts = []
            floor = scaling(data, "Floor", n)
            if floor is not None and n > 1:
                parts.append("floor scales %.2f" % floor)
            old = scaling(data, "Before", n)
            if old is not None and n > 1:
                parts.append("before: %.2f" % old)
                compare("Scaling, %d threads (%s), × linear" % (n, label), "ratio", old, scaling(data, "Ours", n))
            if ours is None:
                parts = [NOT_BUILT]
            elif failures:
                parts = ["%s requests failed" % Table.fmt(failures)]
                judged = False
                ours = None
            elif n == 1:
                parts = ["the base of linear scaling"]
            if goal is not None and not fits:
                parts.append("unjudged: needs %d CPUs, %d here" % (n, len(pinned_cpus)))
            relative = None
            runs = data.get("runs") if label == "pinned pairs" else None
            if judged and ours is not None and floor and linear:
                relative = ours / linear / floor
                if runs:
                    each = [scaling(r, "Ours", n) / scaling(r, "Floor", n) for r in runs
                            if scaling(r, "Ours", n) and scaling(r, "Floor", n)]
                    if each:
                        relative = median(each)
                        parts.insert(0, "runs: %s × the floor's scaling" % ", ".join("%.3g" % v for v in each))
                parts.insert(0, "%.3g × linear; %.3g × the floor's scaling (median of the runs)" % (
                    ours / linear, relative))
            elif judged:
                judged = False
                parts.append("unjudged: no floor scaling to compare with")
            t.add("Throughput, %d thread%s (%s)" % (n, "s" if n > 1 else "", label), ours, linear, "req/s",
                  "≥ %.3g × the floor's scaling" % goal if judged else None,
                  (lambda o, l, q, g=goal, rel=relative: rel is not None and rel >= g) if judged else None,
                  note="; ".join(parts))
    one = ns_per_iteration(rec.get("Export/GetServerErrorPhrase/threads:1"))
    sixteen = ns_per_iteration(rec.get("Export/GetServerErrorPhrase/threads:16"))
    t.add("Cheapest export (phrase size), 1 thread", one, None, "ns/call",
          note="" if one is not None else NOT_BUILT)
    t.add("Cheapest export (phrase size), 16 threads", sixteen, one, "ns/call",
          note="reference: 1 thread; ratio = cost of sharing the dispatcher's lock"
          if sixteen is not None else NOT_BUILT)


def calls_rows(t, heap, syscalls):
    """heap: records of calls_suite under the preloaded counter; syscalls:
    {who: {"total": per request, "calls": {name: per request}} or a reason}."""
    def per(who):
        v = syscalls.get(who)
        return v.get("total") if isinstance(v, dict) else None
    ours = syscalls.get("Ours")
    if isinstance(ours, dict):
        top = sorted(ours["calls"].items(), key=lambda kv: -kv[1])
        note = ", ".join("%s %.3g" % (k, v) for k, v in top if v >= 0.05)
        extra = []
        if per("Nice") is not None:
            extra.append("libnice %.3g" % per("Nice"))
        if per("Design") is not None:
            extra.append("round trip + the design's calls %.3g" % per("Design"))
        if per("Before") is not None:
            extra.append("before %.3g" % per("Before"))
            compare("System calls per request", "calls", per("Before"), per("Ours"))
        note = "; ".join([note] + extra)
    else:
        note = ours or "not measured"
    t.add("System calls per request (strace -c -f)", per("Ours"), per("Floor"), "calls", "≤ 10",
          lambda o, f, q: o <= 10 + 1e-9, note=note)
    def heap_of(who):
        return heap.get("Calls/%s" % who, {})
    h = heap_of("Ours")
    if h.get("heap_allocations_per_request") is not None:
        note = "every malloc-family call of the process (LD_PRELOAD counter); frees %s, %s bytes" % (
            Table.fmt(h.get("heap_frees_per_request")), Table.fmt(h.get("heap_bytes_per_request")))
        old = heap_of("Before").get("heap_allocations_per_request")
        if old is not None:
            note += "; before %s" % Table.fmt(old)
            compare("Heap calls per request (allocating)", "calls", old, h["heap_allocations_per_request"])
        if heap_of("Floor").get("heap_allocations_per_request") is not None:
            note += "; raw round trip %s" % Table.fmt(heap_of("Floor")["heap_allocations_per_request"])
        t.add("Heap calls per request (malloc, calloc, realloc, memalign family)",
              h["heap_allocations_per_request"], heap_of("Nice").get("heap_allocations_per_request"),
              "calls", "≤ 8", lambda o, r, q: o <= 8 + 1e-9, note=note + "; ref: libnice bind")
    else:
        t.add("Heap calls per request (malloc, calloc, realloc, memalign family)", None, None, "calls",
              note="counter not preloaded" if h else NOT_BUILT)
    # The bookkeeping the same counter finds at libc and the dynamic linker.
    for field, figure, goal in [("lock_pairs_per_request", "Lock pairs per request (pthread mutex)", 10),
                                ("clock_reads_per_request", "Clock readings per request (clock_gettime)", 5),
                                ("tls_lookups_per_request", "Thread-local lookups per request (__tls_get_addr)",
                                 None)]:
        v = h.get(field)
        if v is None:
            continue
        note = "LD_PRELOAD counter; libnice bind %s" % Table.fmt(heap_of("Nice").get(field))
        old = heap_of("Before").get(field)
        if old is not None:
            note += "; before %s" % Table.fmt(old)
            compare(figure, "calls", old, v)
        # Judged net of the raw round trip's count: the harness's own calls.
        t.add(figure, v, heap_of("Floor").get(field), "calls", "≤ %d" % goal if goal else None,
              (lambda o, r, q, g=goal: o - (r or 0) <= g + 1e-6) if goal else None,
              note=note + "; ref: raw round trip (the harness), judged net of it")


def bookkeeping_counts(rec):
    """The counts the ladder's bookkeeping row performs, from calls_suite's
    record of one contestant: lock pairs, clock readings, heap calls,
    thread-local lookups, rounded."""
    fields = ["lock_pairs_per_request", "clock_reads_per_request", "heap_allocations_per_request",
              "tls_lookups_per_request"]
    if not rec or any(rec.get(f) is None for f in fields):
        return None
    return ",".join(str(int(round(rec[f]))) for f in fields)


def tally_rows(t, rec, before_rec):
    """The seamed layer's own tallies of one answered request (footprint
    suite), this build and, when its suite has them, the earlier one."""
    r = rec.get("Footprint/Work", {})
    old = (before_rec or {}).get("Footprint/Work", {})
    for name, figure, goal in [("LastErrorWrite", "Last-error writes per request", 8),
                               ("LastErrorRead", "Last-error reads per request", None),
                               ("LockPair", "Locks taken per request (platform layer's count)", 10),
                               ("ClockRead", "Clock readings per request (platform layer's count)", 5),
                               ("ThreadLocal", "Other thread-local accesses per request (platform layer)", None)]:
        v = r.get(name + "_per_request")
        if v is None:
            continue
        note = "build-time counter of the seamed platform layer (not in the shipped build)"
        o = old.get(name + "_per_request")
        if o is not None:
            note += "; before %s" % Table.fmt(o)
            compare(figure, "count", o, v)
        elif before_rec is not None:
            note += "; the earlier build has no such counter"
        t.add(figure, v, None, "count", "≤ %d" % goal if goal else None,
              (lambda o, r, q, g=goal: o <= g + 1e-9) if goal else None, note=note)


def dictionary_rows(t, rec):
    for key, figure in [("Dictionary/BuildAndTearDown", "Dictionary: build and tear-down (a node per table row)"),
                        ("Dictionary/FindDescriptor", "Dictionary: one descriptor lookup"),
                        ("Dictionary/FormatUInt32Detailed", "Dictionary: a 32-bit value, detailed text"),
                        ("Dictionary/HexDumpOf64Bytes", "Dictionary: hex dump of 64 bytes")]:
        v = ns_per_iteration(rec.get(key))
        if v is not None:
            t.add(figure, v, None, "ns", note="shown, not judged: no request uses the dictionary")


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


IDLE_RUNS = 3


def idle_runs(exe, common, before, cpus, tmp, runs):
    """The unanswered request, `runs` times at once for this build and as
    many for the earlier one, each process on a CPU of its own (they sleep
    nearly all the time); the record of the run with the median CPU of each,
    "Idle/Ours", "Idle/Before" and libnice's "Idle/Nice"."""
    import threading
    jobs = [("Ours", [a for a in common if not a.startswith("--library-before=")], n) for n in range(runs)]
    if before:
        jobs += [("Before", [a for a in common if not a.startswith("--library")] + ["--library=" + before[0]], n)
                 for n in range(runs)]
    got = {}

    def one(k, who, args, n):
        pin = ["taskset", "-c", str(cpus[k % len(cpus)])] if cpus and shutil.which("taskset") else []
        filt = "--benchmark_filter=^Idle/" + ("(Ours|Nice)/" if who == "Ours" and n == 0 else "Ours/")
        got[(who, n)] = run_suite(exe, args + [filt], tmp, 120, tag="-%s-%d" % (who.lower(), n), prefix=pin)

    threads = [threading.Thread(target=one, args=(k, who, args, n)) for k, (who, args, n) in enumerate(jobs)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    out = {}
    for who in ("Ours", "Before"):
        recs = [got[(w, n)].get("Idle/Ours") for (w, n) in got if w == who]
        recs = sorted((r for r in recs if r and r.get("cpu_ms") is not None), key=lambda r: r["cpu_ms"])
        if recs:
            out["Idle/" + who] = dict(recs[len(recs) // 2], runs=[r["cpu_ms"] for r in recs])
    nice = got.get(("Ours", 0), {}).get("Idle/Nice")
    if nice:
        out["Idle/Nice"] = nice
    return out


def idle_rows(t, rec, smoke):
    ours = dict(rec.get("Idle/Ours", {}))
    nice = rec.get("Idle/Nice", {})
    runs = ours.get("runs", [])
    expected = 0x20010002 if smoke else 0x20010003
    bad = ours and int(ours.get("last_error", 0)) != expected
    if bad:
        # A request that ended early says nothing about waiting.
        ours = {"wall_ms": ours.get("wall_ms"), "sends": ours.get("sends"), "last_error": ours.get("last_error")}
    note = "interrupted after 350 ms (smoke)" if smoke else "libnice: its own full timeout, %s ms" % Table.fmt(nice.get("wall_ms"))
    if ours.get("cpu_ms") is None:
        note = "request ended early with 0x%08X" % int(ours["last_error"]) if bad else NOT_BUILT
    if runs and ours.get("cpu_ms") is not None:
        note += "; median of %d at once: %s ms" % (len(runs), ", ".join("%.3g" % v for v in runs))
        old = rec.get("Idle/Before", {})
        if old.get("cpu_ms") is not None:
            note += "; before %.3g ms (%s)" % (old["cpu_ms"], ", ".join("%.3g" % v for v in old.get("runs", [])))
            compare("CPU of an unanswered request", "ms", old["cpu_ms"], ours["cpu_ms"])
    t.add("CPU of an unanswered request (full 9.5 s)", ours.get("cpu_ms"), nice.get("cpu_ms"), "ms CPU",
          "≤ 1.5 ms", lambda o, r, q: o <= 1.5 and not smoke, note=note)
    if ours.get("wall_ms") is not None:
        t.add("Wall time of an unanswered request", ours.get("wall_ms"),
              sum(SCHEDULE) if SCHEDULE and not smoke else None, "ms",
              note="sends seen by the server: %s, last error 0x%08X" % (
                  Table.fmt(ours.get("sends")), int(ours.get("last_error", 0))))
    if not SCHEDULE:
        t.add("Schedule (native)", None, None, "ms", note="schedule not built (qelc_schedule)")
    for i, nominal in enumerate(SCHEDULE[:-1], start=1):
        v = ours.get("interval_%d_ms" % i)
        if v is None and smoke:
            continue
        t.add("Schedule: interval %d (native)" % i, v, float(nominal), "ms", "−1 … +2 ms",
              lambda o, n, q: -1.0 <= o - n <= 2.0 and not smoke,
              ratio=None, note="" if v is None else "off by %+.2f ms" % (v - nominal))


def wine_rows(t, wine):
    for arch, intervals in (wine or {}).items():
        if isinstance(intervals, str):
            t.add("Schedule under Wine (%s)" % arch, None, None, "ms", note=intervals)
            continue
        for i, nominal in enumerate(SCHEDULE[:-1], start=1):
            if i - 1 < len(intervals):
                v = intervals[i - 1]
                t.add("Schedule: interval %d (Wine, %s)" % (i, arch), v, float(nominal), "ms",
                      note="unjudged; off by %+.2f ms" % (v - nominal))


def footprint_rows(t, rec):
    r = rec.get("Footprint/Request", {})
    if r and r.get("failures"):
        t.add("Heap allocations per successful request", None, None, "allocs",
              note="%s of the requests failed; the library cannot answer yet" % Table.fmt(r["failures"]))
    elif r:
        expected = 8
        t.add("Heap allocations per successful request", r.get("allocs_per_request"), expected, "allocs",
              "≤ the steps' own", lambda o, e, q: o <= e + 1e-9,
              note="expected 8: request, host name, resolver entry and address, 2 wait items + 2 nodes once "
                   "per attachment; %s waits per request" % Table.fmt(r.get("waits_per_request")))
        t.add("Heap bytes per successful request (library)", r.get("library_bytes_per_request"), None, "bytes",
              note="all heap incl. system resolver: %s B in %s calls" % (
                  Table.fmt(r.get("heap_bytes_per_request")), Table.fmt(r.get("heap_calls_per_request"))))
    else:
        t.add("Heap allocations per successful request", None, None, "allocs", note=NOT_BUILT)
    i = rec.get("Footprint/Instance", {})
    if i:
        t.add("Bytes per live instance", i.get("bytes_per_instance"), None, "bytes",
              note="%s allocations, %s descriptors per instance" % (
                  Table.fmt(i.get("allocs_per_instance")), Table.fmt(i.get("fds_per_instance"))))


def load_rows(t, rec):
    ours = ns_per_iteration(rec.get("Load/Shipped"))
    empty = ns_per_iteration(rec.get("Load/Empty"))
    stays = rec.get("Load/Shipped", {}).get("stays_loaded")
    note = "ref: empty shared library"
    if stays:
        note += "; WARNING: stays mapped after dlclose"
    t.add("Load + unload of the shipped library", None if ours is None else ours / 1e3,
          None if empty is None else empty / 1e3, "µs", "< 1 ms", lambda o, r, q: o < 1000,
          note=note if ours is not None else NOT_BUILT)


# --- one request as a command ---------------------------------------------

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


def command_rows(t, times):
    if not times:
        return
    t.add("One request as a command (start to exit)", times.get("ours"), times.get("stun"), "ms",
          note=("ref: Debian stun client, test 1" if times.get("ours") is not None
                else "probe not built"))


# --- Wine schedule ---------------------------------------------------------

WINE_ARCHES = [("x64", "x86_64"), ("x86", "i686")]


def wine_schedule(build_root, jobs, arch, triplet):
    """Unjudged: the Windows DLL under Wine against a silent sink."""
    wine = shutil.which("wine")
    compiler = shutil.which(triplet + "-w64-mingw32-g++-posix") or shutil.which(triplet + "-w64-mingw32-g++")
    if wine is None or compiler is None:
        return "wine or mingw-w64 not installed"
    wdir = os.path.join(build_root, "bench-mingw-" + arch)
    toolchain = os.path.join(ROOT, "cmake", "toolchain-mingw-%s.cmake" % triplet)
    try:
        subprocess.run(["cmake", "-S", ROOT, "-B", wdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DCMAKE_TOOLCHAIN_FILE=" + toolchain, "-DQELC_BUILD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", wdir, "-j", str(jobs), "--target", "QELClient"],
                       check=True, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return "Windows DLL not built"
    dll = None
    for dirpath, _, files in os.walk(wdir):
        for f in files:
            if f.lower() == "qelclient.dll":
                dll = os.path.join(dirpath, f)
    if dll is None:
        return "Windows DLL not built"
    # Beside the DLL, so that it loads by its plain name as a host would do it.
    host = os.path.join(os.path.dirname(dll), "wine_host.exe")
    r = subprocess.run([compiler, "-O2", "-static", "-I", os.path.join(ROOT, "include"),
                        os.path.join(ROOT, "bench", "peers", "wine_host.cpp"), "-o", host, "-lws2_32"])
    if r.returncode != 0:
        return "Windows host not built"
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(0.2)
    port = sink.getsockname()[1]
    launcher = ["sh", os.path.join(ROOT, "cmake", "wine-run.sh"), host]
    # The first start of a prefix takes a while; do it before the timed run.
    subprocess.run(launcher, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    p = subprocess.Popen(launcher + [os.path.basename(dll), str(port)], cwd=os.path.dirname(dll),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    arrivals = []
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline and p.poll() is None:
        try:
            _, anc, _, _ = sink.recvmsg(2048, 256)
        except socket.timeout:
            continue
        at = time.time()
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and len(data) >= 16:
                sec, nsec = struct.unpack("qq", data[:16])
                at = sec + nsec / 1e9
        arrivals.append(at * 1e3)
    if p.poll() is None:
        p.kill()
    p.wait()
    sink.close()
    if len(arrivals) < 2:
        return "the DLL under Wine sent %d request(s)" % len(arrivals)
    return [b - a for a, b in zip(arrivals, arrivals[1:])]


# --- main ------------------------------------------------------------------

def build_before(rev, build_root, jobs):
    """The library (and codec suite) as of git revision rev, in a folder of its
    own; returns (library, codec suite, full hash) or a reason string."""
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "unknown revision %s" % rev
    full = r.stdout.strip()
    src = os.path.join(build_root, "bench-before-src")
    stamp = os.path.join(src, ".revision")
    # Extracted once per revision, so that a second run rebuilds nothing.
    if not os.path.exists(stamp) or open(stamp).read().strip() != full:
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", full], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout, check=True)
        archive.wait()
        with open(stamp, "w") as f:
            f.write(full + "\n")
    bdir = os.path.join(build_root, "bench-before")
    log("=== configure and build the library of %s in %s" % (rev, os.path.relpath(bdir, ROOT)))
    try:
        subprocess.run(["cmake", "-S", src, "-B", bdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQELC_BUILD_BENCH=ON", "-DQELC_BUILD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", bdir, "-j", str(jobs), "--target", "qelclient", "codec_suite"],
                       check=True, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return "library of %s not built" % rev
    # Its own tallies, where its seamed layer has them.
    subprocess.run(["cmake", "--build", bdir, "-j", str(jobs), "--target", "footprint_suite"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lib = find_file(bdir, ["libqelclient.so"])
    codec = os.path.join(bdir, "bench", "codec_suite")
    footprint = os.path.join(bdir, "bench", "footprint_suite")
    if lib is None:
        return "library of %s not built" % rev
    return (lib, codec if os.path.exists(codec) else None, full[:7],
            footprint if os.path.exists(footprint) else None)


def read_schedule(build_dir):
    exe = os.path.join(build_dir, "bench", "qelc_schedule")
    if not os.path.exists(exe):
        return []
    try:
        return json.loads(subprocess.run([exe], capture_output=True, text=True, check=True).stdout)
    except (subprocess.CalledProcessError, ValueError):
        return []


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


def main():
    global SCHEDULE
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--smoke", action="store_true", help="every figure very briefly; no judgement")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench-release"))
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--no-build", action="store_true", help="use what the build dir holds")
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--no-wine", action="store_true", help="leave out the schedule under Wine (unjudged)")
    ap.add_argument("--before", metavar="REV", default=None,
                    help="git revision whose library is measured beside this one, alternating")
    ap.add_argument("--cpus", metavar="SERVER,CLIENT", default=None,
                    help="the two CPUs of the request regimes: the server on the first, the client on the "
                         "second (different CPUs) or on the first (one CPU); default the idlest two")
    ap.add_argument("--rounds", type=int, default=None,
                    help="interleaved rounds of the two request regimes (default 5; smoke 1)")
    ap.add_argument("--out", default=None, help="folder for latest.md/json (default bench/results; "
                                                "smoke: the build dir)")
    args = ap.parse_args()
    # A timeout's SIGTERM unwinds like an error, so the servers are stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    if not args.no_install:
        install_peers()
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir, args.jobs)
    suites = os.path.join(build_dir, "bench")
    SCHEDULE = read_schedule(build_dir)

    before = None
    before_note = None
    if args.before:
        got = build_before(args.before, os.path.dirname(build_dir), args.jobs)
        if isinstance(got, str):
            before_note = got
            log(got)
        else:
            before = got

    def suite(name):
        p = os.path.join(suites, name)
        return p if os.path.exists(p) else None

    shipped = find_file(build_dir, ["libqelclient.so"])
    probe = find_file(build_dir, ["qelc-probe"])
    server_exe = find_file(build_dir, ["qelc-stun-server"])
    counter = os.path.join(suites, "libqelc_call_counter.so")
    cores = os.cpu_count() or 1
    server_count = 2 if args.smoke else max(1, cores // 2)
    cpus = choose_cpus()
    if args.cpus:
        chosen = [int(c) for c in args.cpus.split(",")][:2]
        cpus = chosen + [c for c in cpus if c not in chosen]
    pinned_cpus = cpus[:PINNED_PAIRS]
    rounds = args.rounds or (1 if args.smoke else 5)

    servers = Servers()
    results, pinned, regimes, calls, syscalls, before_codec, idle = {}, {}, {}, {}, {}, {}, {}
    before_tallies = None
    wine = None
    commands = {}
    try:
        lifetime = SERVER_LIFETIME_MS["smoke" if args.smoke else "full"]
        ok = server_exe is not None and servers.start_bundled(server_exe, server_count, lifetime)
        if not ok:
            servers.stop()
            servers = Servers()
            ok = servers.start_stund(server_count)
        if not ok:
            log("no STUN server could be started on loopback")
        # Pinned servers: the n-th on the n-th CPU, for the pairs and the regimes.
        pinned_ports = []
        if ok and server_exe is not None and servers.kind.startswith("bundled"):
            first = len(servers.ports)
            if servers.start_bundled(server_exe, len(pinned_cpus), lifetime, pinned_cpus):
                pinned_ports = servers.ports[first:]
        ports = ",".join(str(p) for p in servers.ports[:server_count])
        libs = (["--library=" + shipped] if shipped else []) + (
            ["--library-before=" + before[0]] if before else [])
        smoke = ["--smoke"] if args.smoke else []
        common = ["--ports=" + ports] + libs + smoke
        tmp = servers.tmp
        exe = suite("codec_suite")
        if exe:
            results.update(run_suite(exe, smoke, tmp, 300))
            if before and before[1]:
                before_codec = run_suite(before[1], smoke, tmp, 300, tag="-before")
        exe = suite("calls_suite")
        if exe and servers.ports:
            one = ["--ports=%d" % servers.ports[0]] + libs
            preload = ["env", "LD_PRELOAD=" + counter] if os.path.exists(counter) else None
            calls = run_suite(exe, one + smoke, tmp, 300, prefix=preload)
            counts = (10, 30) if args.smoke else (200, 1200)
            for who in ["Floor", "Design", "Nice", "Ours"] + (["Before"] if before else []):
                log("=== system calls of %s (strace -c -f)" % who)
                syscalls[who] = syscalls_per_request(exe, one, who, counts, tmp)
        exe = suite("request_suite")
        if exe and len(pinned_ports) >= 2:
            # Server on the first pinned CPU; the client beside it or on it, the
            # two regimes in turn, round after round. The ladder's bookkeeping
            # rows perform what the counter found of each build.
            one = ["--ports=%d" % pinned_ports[0]] + libs + smoke
            work = bookkeeping_counts(calls.get("Calls/Ours"))
            if work:
                one.append("--bookkeeping=" + work)
            work = bookkeeping_counts(calls.get("Calls/Before"))
            if work:
                one.append("--bookkeeping-before=" + work)
            if not args.smoke:
                one.append("--requests=3000")
            for n in range(rounds):
                for key, client in (("cross", pinned_cpus[1]), ("same", pinned_cpus[0])):
                    regimes.setdefault(key, []).append(
                        run_suite(exe, one + ["--cpus=%d" % client], tmp, 600, tag="-%s-%d" % (key, n)))
        exe = suite("threads_suite")
        if exe and servers.ports:
            results.update(run_suite(exe, common, tmp, 900))
            if pinned_ports:
                # Repeated: the one-thread base of each run moves with the
                # machine, and the median of the runs' relative scaling is judged.
                pinned_runs = [run_suite(exe, ["--ports=" + ",".join(map(str, pinned_ports)),
                                               "--cpus=" + ",".join(map(str, pinned_cpus)),
                                               "--benchmark_filter=^Threads/"] + libs + smoke,
                                         tmp, 900, tag="-pinned-%d" % n)
                               for n in range(1 if args.smoke else PINNED_RUNS)]
                pinned = dict(pinned_runs[len(pinned_runs) // 2], runs=pinned_runs)
        exe = suite("idle_suite")
        if exe:
            idle = idle_runs(exe, common, before, pinned_cpus, tmp, 1 if args.smoke else IDLE_RUNS)
        for name, timeout in [("footprint_suite", 300), ("load_suite", 300), ("dictionary_suite", 120)]:
            exe = suite(name)
            if exe is None:
                log("=== %s: not built" % name)
                continue
            if name == "footprint_suite" and not servers.ports:
                continue
            results.update(run_suite(exe, common, tmp, timeout))
        if before and before[3] and servers.ports:
            before_tallies = run_suite(before[3], ["--ports=%d" % servers.ports[0], "--benchmark_filter=Work"] + smoke,
                                       tmp, 300, tag="-before")
        if servers.ports:
            log("=== one request as a command")
            commands = command_times(probe, servers.ports[0], 3 if args.smoke else 30)
    finally:
        servers.stop()
    if not args.smoke and not args.no_wine:
        wine = {arch: wine_schedule(os.path.dirname(build_dir), args.jobs, arch, triplet)
                for arch, triplet in WINE_ARCHES}

    t = Table(judged=not args.smoke)
    codec_rows(t, results, before_codec)
    request_rows(t, regimes)
    thread_rows(t, results, pinned, pinned_cpus)
    calls_rows(t, calls, syscalls)
    tally_rows(t, results, before_tallies if before else None)
    idle_rows(t, idle, args.smoke)
    wine_rows(t, wine)
    command_rows(t, commands)
    footprint_rows(t, results)
    load_rows(t, results)
    dictionary_rows(t, results)

    info = machine()
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    header = "%s, %d cores (%s), Linux %s; commit %s; server: %s; %s" % (
        stamp, info["nproc"], info["cpu"], info["kernel"], commit(), servers.kind or "none",
        "smoke run, nothing judged" if args.smoke else "full run")
    layout = ("Pinned CPUs (the idlest at the start): pairs on %s; different CPUs: server on %s, "
              "client on %s; one CPU: both on %s." % (
                  ",".join(map(str, pinned_cpus)), pinned_cpus[0],
                  pinned_cpus[1] if len(pinned_cpus) > 1 else "—", pinned_cpus[0]))
    if before:
        header += "; before: %s, measured beside it in this run" % before[2]
    elif before_note:
        header += "; before: %s" % before_note
    log("\n" + header + "\n" + layout + "\n" + t.text())

    out = args.out or (build_dir if args.smoke else os.path.join(ROOT, "bench", "results"))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "latest.md"), "w") as f:
        f.write("# Performance\n\n" + header + "\n\n" + layout + "\n\n" + t.markdown() + "\n")
        if BEFORE:
            f.write("\n## Before (%s) and after, side by side in this run\n\n" % before[2])
            f.write("| figure | unit | before | after | after / before |\n|---|---|---|---|---|\n")
            for row in BEFORE:
                f.write("| %s | %s | %s | %s | %s |\n" % (
                    row["figure"], row["unit"], Table.fmt(row["before"]), Table.fmt(row["after"]),
                    "—" if row["ratio"] is None else "%.3g" % row["ratio"]))
    with open(os.path.join(out, "latest.json"), "w") as f:
        json.dump({"when": stamp, "machine": info, "commit": commit(), "server": servers.kind,
                   "mode": "smoke" if args.smoke else "full", "schedule_ms": SCHEDULE,
                   "pinned_cpus": pinned_cpus, "before": before[2] if before else None,
                   "syscalls": syscalls, "rows": t.rows, "before_after": BEFORE},
                  f, indent=1, ensure_ascii=False)
    # The smoke pass checks that each suite ran to its end, never how fast.
    missing = [r["figure"] for r in t.rows if r["ours"] is None and "not built" not in r["note"]
               and "unjudged: needs" not in r["note"] and r["unit"] != "share"]
    if missing:
        log("figures with no value: " + "; ".join(missing))
    if FAILED_SUITES:
        log("suites that failed: " + "; ".join(FAILED_SUITES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
