"""Throughput with 1 to n client threads, with each thread and its server
pinned to a CPU of their own and unpinned, and the cheapest export under
threads sharing the dispatcher's lock."""

from ..run import NOT_BUILT
from ..suites import median, ns_per_iteration, run_suite
from ..table import Table

PINNED_RUNS = 3


def collect(run):
    """{"unpinned": records, "pinned": the median pinned run's records with
    all runs under "runs"}."""
    data = {"unpinned": {}, "pinned": {}}
    exe = run.suite("threads_suite")
    if not exe or not run.ports:
        return data
    data["unpinned"] = run_suite(run, exe, run.common, 900)
    if run.pinned_ports:
        # Repeated: the one-thread base of each run moves with the machine,
        # and the median of the runs' relative scaling is judged.
        pinned_runs = [run_suite(run, exe, ["--ports=" + ",".join(map(str, run.pinned_ports)),
                                            "--cpus=" + ",".join(map(str, run.pinned_cpus)),
                                            "--benchmark_filter=^Threads/"] + run.libs + run.smoke_args,
                                 900, tag="-pinned-%d" % n)
                       for n in range(1 if run.smoke else PINNED_RUNS)]
        data["pinned"] = dict(pinned_runs[len(pinned_runs) // 2], runs=pinned_runs)
    return data


def scaling(rec, who, n):
    one = rec.get("Threads/%s/threads:1" % who, {}).get("items_per_second")
    many = rec.get("Threads/%s/threads:%d" % (who, n), {}).get("items_per_second")
    if not one or not many or rec.get("Threads/%s/threads:%d" % (who, n), {}).get("failures"):
        return None
    return many / (one * n)


def rows(run, t, data):
    """data["pinned"]: records of the run with each thread and its server on
    a CPU of their own (run.pinned_cpus); data["unpinned"]: the unpinned run."""
    rec, pinned, pinned_cpus = data["unpinned"], data["pinned"], run.pinned_cpus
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
                run.compare("Scaling, %d threads (%s), × linear" % (n, label), "ratio", old, scaling(data, "Ours", n))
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
