"""The unanswered request: its CPU over the whole schedule and the
schedule's intervals as they came at the server."""

import shutil
import threading

from ..run import NOT_BUILT
from ..suites import run_suite
from ..table import Table

IDLE_RUNS = 3


def collect(run):
    exe = run.suite("idle_suite")
    if not exe:
        return {}
    return idle_runs(run, exe, 1 if run.smoke else IDLE_RUNS)


def idle_runs(run, exe, runs):
    """The unanswered request, `runs` times at once for this build and as
    many for the earlier one, each process on a CPU of its own (they sleep
    nearly all the time); the record of the run with the median CPU of each,
    "Idle/Ours", "Idle/Before" and libnice's "Idle/Nice"."""
    common, before, cpus = run.common, run.before, run.pinned_cpus
    jobs = [("Ours", [a for a in common if not a.startswith("--library-before=")], n) for n in range(runs)]
    if before:
        jobs += [("Before", [a for a in common if not a.startswith("--library")] + ["--library=" + before.library], n)
                 for n in range(runs)]
    got = {}

    def one(k, who, args, n):
        pin = ["taskset", "-c", str(cpus[k % len(cpus)])] if cpus and shutil.which("taskset") else []
        filt = "--benchmark_filter=^Idle/" + ("(Ours|Nice)/" if who == "Ours" and n == 0 else "Ours/")
        got[(who, n)] = run_suite(run, exe, args + [filt], 120, tag="-%s-%d" % (who.lower(), n), prefix=pin)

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


def rows(run, t, rec):
    smoke, schedule = run.smoke, run.schedule
    ours = dict(rec.get("Idle/Ours", {}))
    nice = rec.get("Idle/Nice", {})
    runs = ours.get("runs", [])
    expected = 0x20010002 if smoke else 0x20010003
    bad = ours and int(ours.get("last_error", 0)) != expected
    if bad:
        # A request that ended early says nothing about waiting.
        ours = {"wall_ms": ours.get("wall_ms"), "sends": ours.get("sends"), "last_error": ours.get("last_error")}
    note = ("interrupted after 350 ms (smoke)" if smoke
            else "libnice: its own full timeout, %s ms" % Table.fmt(nice.get("wall_ms")))
    if ours.get("cpu_ms") is None:
        note = "request ended early with 0x%08X" % int(ours["last_error"]) if bad else NOT_BUILT
    if runs and ours.get("cpu_ms") is not None:
        note += "; median of %d at once: %s ms" % (len(runs), ", ".join("%.3g" % v for v in runs))
        old = rec.get("Idle/Before", {})
        if old.get("cpu_ms") is not None:
            note += "; before %.3g ms (%s)" % (old["cpu_ms"], ", ".join("%.3g" % v for v in old.get("runs", [])))
            run.compare("CPU of an unanswered request", "ms", old["cpu_ms"], ours["cpu_ms"])
    t.add("CPU of an unanswered request (full 9.5 s)", ours.get("cpu_ms"), nice.get("cpu_ms"), "ms CPU",
          "≤ 1.5 ms", lambda o, r, q: o <= 1.5 and not smoke, note=note)
    if ours.get("wall_ms") is not None:
        t.add("Wall time of an unanswered request", ours.get("wall_ms"),
              sum(schedule) if schedule and not smoke else None, "ms",
              note="sends seen by the server: %s, last error 0x%08X" % (
                  Table.fmt(ours.get("sends")), int(ours.get("last_error", 0))))
    if not schedule:
        t.add("Schedule (native)", None, None, "ms", note="schedule not built (qelc_schedule)")
    for i, nominal in enumerate(schedule[:-1], start=1):
        v = ours.get("interval_%d_ms" % i)
        if v is None and smoke:
            continue
        t.add("Schedule: interval %d (native)" % i, v, float(nominal), "ms", "−1 … +2 ms",
              lambda o, n, q: -1.0 <= o - n <= 2.0 and not smoke,
              ratio=None, note="" if v is None else "off by %+.2f ms" % (v - nominal))
