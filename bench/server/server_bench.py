#!/usr/bin/env python3
"""The bundled STUN server beside stund and coturn (--stun-only), side by side
in one run on loopback.

Each server listens on 127.0.0.1 and 127.0.0.2 (two ports each, as a
behaviour-discovery server does) pinned with taskset to SERVER_CPUS[0] and
to SERVER_CPUS[:4]; the closed-loop generator (bench/server/stun_load.cpp)
runs on the generator CPUs. The servers take turns within each round, and
the median of the rounds is reported. Writes the table into README.md's
performance section (between the server-bench markers) with --write-readme.

  python3 bench/server/server_bench.py [--server-cpus 10,11,12,13] [--load-cpus 2-9]
  python3 bench/server/server_bench.py --flood 4700000 --server build/asan-ubsan/bin/qelc-stun-server

Only loopback is contacted; every server started here is stopped here and
also stops by itself (timeout) should the driver be killed.
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "bench-server")
MARK_BEGIN, MARK_END = "<!-- server-bench -->", "<!-- /server-bench -->"
# A generator thread reads on without sleeping until this long passes without
# an answer: asleep, it is woken for nearly every answer, and on loopback the
# wakeup is paid on the server's CPU (about 30 % of it on 1 CPU, for each
# server), a cost no remote client puts on a server.
SPIN_US = 200


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def build():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQELC_BUILD_TESTS=OFF", "-DQELC_BUILD_BENCH=ON", "-DQELC_BUILD_FUZZ=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "qelc-stun-server", "qelc-stun-load"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "bin", "qelc-stun-server"), os.path.join(BUILD, "bench", "qelc-stun-load")


def free_port():
    # Two consecutive free ports on both addresses.
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port >= 65000:
            continue
        ok = True
        for addr in ("127.0.0.1", "127.0.0.2"):
            for p in (port, port + 1):
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    t.bind((addr, p))
                except OSError:
                    ok = False
                t.close()
        if ok:
            return port
    raise SystemExit("no free port pair")


def answers(port, cookie=False, tries=50):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.1)
    tid = (struct.pack("!I", 0x2112A442) + os.urandom(12)) if cookie else os.urandom(16)
    request = struct.pack("!HH", 1, 0) + tid
    try:
        for _ in range(tries):
            s.sendto(request, ("127.0.0.1", port))
            try:
                data = s.recv(2048)
                if data[4:20] == tid:
                    return len(request), len(data)
            except socket.timeout:
                pass
        return None
    finally:
        s.close()


def command(name, exe, port, cpus):
    n = str(len(cpus))
    if name == "qelc-stun-server":
        # The rate limit stays on (every request passes it) but never drops:
        # the whole load comes from one address.
        return [exe, "127.0.0.1:%d" % port, "--alternate", "127.0.0.2:%d" % (port + 1), "--quiet",
                "--workers", n, "--rate-limit", "10000000", "--lifetime", "60000"]
    if name == "stund":
        return ["timeout", "60", exe, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", str(port), "-o", str(port + 1)]
    return ["timeout", "60", exe, "-n", "-S", "--no-cli", "--no-tls", "--no-dtls", "-m", n, "-L", "127.0.0.1",
            "-L", "127.0.0.2", "-p", str(port), "--alt-listening-port", str(port + 1), "--no-stdout-log",
            "--log-file", "/dev/null", "--simple-log", "--pidfile", os.path.join(tempfile.gettempdir(), "qelc-bench-coturn-%d.pid" % port)]


class Running:
    def __init__(self, name, exe, cpus):
        self.port = free_port()
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + command(name, exe, self.port, cpus)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if answers(self.port) is None:
            self.stop()
            raise SystemExit("%s did not answer on port %d" % (name, self.port))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def load(gen, port, cpus, threads, sockets, inflight, seconds, fmt="classic"):
    # A client address per socket, as many clients have: the bundled server
    # gives each address to one worker.
    r = subprocess.run(["taskset", "-c", cpus, gen, "127.0.0.1:%d" % port, "--threads", str(threads),
                        "--sockets", str(sockets), "--inflight", str(inflight), "--seconds", str(seconds),
                        "--format", fmt, "--sources", str(threads * sockets), "--spin-us", str(SPIN_US)],
                       capture_output=True, text=True, timeout=seconds + 30)
    if r.returncode != 0:
        raise SystemExit("generator failed: " + r.stderr)
    return json.loads(r.stdout)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def throughput(args, server_exe, gen):
    peers = {"qelc-stun-server": server_exe, "stund": shutil.which("stund") or "/usr/sbin/stund",
             "coturn": shutil.which("turnserver")}
    cpus = [int(c) for c in args.server_cpus.split(",")]
    regimes = [("1 CPU", cpus[:1]), ("4 CPUs", cpus[:4])]
    results = {}  # (server, regime) -> list of runs
    latency = {}  # server -> list of runs at 32 in flight, 1 CPU
    loads = [loadavg()]
    for rnd in range(args.rounds):
        order = list(peers) if rnd % 2 == 0 else list(reversed(list(peers)))
        for regime, pinned in regimes:
            for name in order:
                server = Running(name, peers[name], pinned)
                try:
                    run = load(gen, server.port, args.load_cpus, args.load_threads, 8, 4, args.seconds, args.format)
                    results.setdefault((name, regime), []).append(run)
                    log("round %d %-17s %-7s %8.0f answers/s loss %.4f p99 %6.0f us" % (
                        rnd + 1, name, regime, run["answers_per_s"], run["loss"], run["p99_us"]))
                    if regime == "1 CPU":
                        lat = load(gen, server.port, args.load_cpus, 1, 8, 4, args.seconds, args.format)
                        latency.setdefault(name, []).append(lat)
                        log("round %d %-17s 32 in flight: %8.0f answers/s p50 %6.0f us p99 %6.0f us" % (
                            rnd + 1, name, lat["answers_per_s"], lat["p50_us"], lat["p99_us"]))
                finally:
                    server.stop()
        loads.append(loadavg())
    batches = {}
    if args.batches:
        for b in [int(x) for x in args.batches.split(",")]:
            port = free_port()
            p = subprocess.Popen(["taskset", "-c", str(cpus[0]), server_exe, "127.0.0.1:%d" % port, "--quiet",
                                  "--workers", "1", "--batch", str(b), "--rate-limit", "10000000",
                                  "--lifetime", "60000"], stdout=subprocess.DEVNULL)
            try:
                answers(port)
                runs = [load(gen, port, args.load_cpus, args.load_threads, 8, 4, args.seconds, args.format)
                        for _ in range(args.rounds)]
                batches[b] = statistics.median(r["answers_per_s"] for r in runs)
                log("batch %3d: %8.0f answers/s" % (b, batches[b]))
            finally:
                p.terminate()
                p.wait()
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    table = {"regimes": [r for r, _ in regimes], "servers": list(peers), "loads": loads,
             "rate": {"%s|%s" % k: med(v, "answers_per_s") for k, v in results.items()},
             "loss": {"%s|%s" % k: max(r["loss"] for r in v) for k, v in results.items()},
             "p99_32": {k: med(v, "p99_us") for k, v in latency.items()},
             "p50_32": {k: med(v, "p50_us") for k, v in latency.items()},
             "rate_32": {k: med(v, "answers_per_s") for k, v in latency.items()},
             "batches": batches, "rounds": args.rounds, "seconds": args.seconds,
             "load_cpus": args.load_cpus, "load_threads": args.load_threads, "server_cpus": args.server_cpus,
             "format": args.format}
    return table


def markdown(t):
    rate = lambda s, r: t["rate"]["%s|%s" % (s, r)]
    lines = ["| server | 1 CPU, 256 in flight | 4 CPUs, 256 in flight | 4 CPUs / 1 CPU | 1 CPU, 32 in flight: "
             "answers/s, p50 / p99 | worst loss |",
             "|---|---|---|---|---|---|"]
    for s in t["servers"]:
        one, four = rate(s, "1 CPU"), rate(s, "4 CPUs")
        loss = max(t["loss"]["%s|%s" % (s, r)] for r in t["regimes"])
        lines.append("| %s | %.0f k answers/s | %.0f k | %.2f × | %.0f k, %.0f / %.0f µs | %.2g %% |" % (
            s if s != "coturn" else "coturn `--stun-only`", one / 1000, four / 1000, four / one,
            t["rate_32"][s] / 1000, t["p50_32"][s], t["p99_32"][s], loss * 100))
    ours = lambda r: rate("qelc-stun-server", r)
    goals = []
    for r in t["regimes"]:
        for peer in ("coturn", "stund"):
            x = ours(r) / rate(peer, r)
            goals.append("%.2f × %s on %s (goal ≥ 1.5: %s)" % (x, peer, r, "met" if x >= 1.5 else "missed"))
    scale = ours("4 CPUs") / ours("1 CPU")
    goals.append("%.2f × its own 1-CPU rate on 4 CPUs (goal ≥ 3.4: %s)" % (scale, "met" if scale >= 3.4 else "missed"))
    for peer in ("coturn", "stund"):
        x = t["rate_32"]["qelc-stun-server"] / t["rate_32"][peer]
        goals.append("%.2f × %s on 1 CPU at 32 in flight" % (x, peer))
    p99, cp99 = t["p99_32"]["qelc-stun-server"], t["p99_32"]["coturn"]
    goals.append("p99 at 32 in flight %.0f µs against coturn's %.0f µs (goal below: %s)" % (
        p99, cp99, "met" if p99 < cp99 else "missed"))
    out = "\n".join(lines) + "\n\nqelc-stun-server: " + "; ".join(goals) + ".\n"
    if t["batches"]:
        out += "\nBatch size (datagrams a system call, one worker on 1 CPU): " + ", ".join(
            "%d: %.0f k" % (b, v / 1000) for b, v in sorted(t["batches"].items())) + " answers/s.\n"
    out += ("\nMedian of %d rounds of %g s, %s requests; generator: %d threads × 8 sockets × 4 in flight, a client "
            "address (127.0.1.x) per socket, each thread reading without sleeping until %d µs pass without an answer, on CPUs %s; "
            "servers on CPUs %s; load average %s during the run.\n" % (
                t["rounds"], t["seconds"], t["format"], t["load_threads"], SPIN_US, t["load_cpus"], t["server_cpus"],
                " → ".join(t["loads"])))
    return out


def write_readme(text):
    path = os.path.join(ROOT, "README.md")
    with open(path) as f:
        readme = f.read()
    if MARK_BEGIN not in readme:
        raise SystemExit("README.md has no %s marker" % MARK_BEGIN)
    head, rest = readme.split(MARK_BEGIN, 1)
    _, tail = rest.split(MARK_END, 1)
    with open(path, "w") as f:
        f.write(head + MARK_BEGIN + "\n" + text + MARK_END + tail)


def flood(args, server_exe, gen):
    """The hostile flood against the multi-worker server: it must neither
    crash nor reflect, and answer a plain request afterwards."""
    port = free_port()
    work = tempfile.mkdtemp()
    log_path = os.path.join(work, "server.log")
    cmd = [server_exe, "127.0.0.1:%d" % port, "--alternate", "127.0.0.2:%d" % (port + 1), "--quiet",
           "--workers", str(args.workers), "--lifetime", "600000", "--log", log_path] + args.server_arg
    if args.server_cpus:
        cmd = ["taskset", "-c", args.server_cpus] + cmd
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1", UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        if answers(port) is None:
            raise SystemExit("server did not answer")
        sizes = {fmt: answers(port, cookie=(fmt == "newer")) for fmt in ("classic", "newer")}
        r = subprocess.run([gen, "127.0.0.1:%d" % port, "--flood", str(args.flood), "--sources", "16"],
                           capture_output=True, text=True)
        figures = json.loads(r.stdout)
        after = answers(port)
        alive = p.poll() is None
        p.send_signal(2)
        _, err = p.communicate(timeout=60)
        stats = [l for l in open(log_path) if " stats at-exit total" in l]
        figures.update({"alive_after": alive and after is not None, "exit": p.returncode,
                        "sanitizer_reports": err.decode(errors="replace").count("ERROR: "),
                        "plain_amplification": {k: round(v[1] / v[0], 2) for k, v in sizes.items() if v},
                        "server_stats": stats[-1].split(": ", 1)[1].strip() if stats else None})
        print(json.dumps(figures, indent=1))
        ok = (figures["alive_after"] and figures["exit"] == 0 and figures["sanitizer_reports"] == 0 and
              figures["decoy_hits"] == 0 and figures["misrouted"] == 0 and figures["wrong_sender"] == 0)
        return 0 if ok else 1
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server-cpus", default="10,11,12,13")
    ap.add_argument("--load-cpus", default="2-9")
    ap.add_argument("--load-threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--format", default="classic", choices=["classic", "newer", "mixed"])
    ap.add_argument("--batches", default="", help="also measure these batch sizes, e.g. 1,8,32,64")
    ap.add_argument("--write-readme", action="store_true")
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--flood", type=int, default=0, help="run the hostile flood of N datagrams instead")
    ap.add_argument("--server", help="the server binary (default: a Release build in build/bench-server)")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--server-arg", action="append", default=[],
                    help="one more argument for the flooded server, e.g. --server-arg=--rate-limit=0")
    args = ap.parse_args()
    server_exe, gen = build()
    if args.server:
        server_exe = args.server
    if args.flood:
        if args.server_cpus == ap.get_default("server_cpus"):
            args.server_cpus = ""
        return flood(args, server_exe, gen)
    t = throughput(args, server_exe, gen)
    text = markdown(t)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(t, f, indent=1)
    if args.write_readme:
        write_readme(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
