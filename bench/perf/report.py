"""The report of a run: the table with its header on standard output, in
latest.md (with the earlier build beside this one) and in latest.json; and
the run's verdict, which in a smoke run is only whether every suite ran to
its end."""

import datetime
import json
import os
from dataclasses import asdict

from .machine import commit, machine
from .run import log
from .table import Table


def write(run, t, out, syscalls):
    """Prints and writes the report; returns the exit code."""
    info = machine()
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    kind = run.servers.kind if run.servers else None
    header = "%s, %d cores (%s), Linux %s; commit %s; server: %s; %s" % (
        stamp, info["nproc"], info["cpu"], info["kernel"], commit(), kind or "none",
        "smoke run, nothing judged" if run.smoke else "full run")
    pinned_cpus = run.pinned_cpus
    layout = ("Pinned CPUs (the idlest at the start): pairs on %s; different CPUs: server on %s, "
              "client on %s; one CPU: both on %s." % (
                  ",".join(map(str, pinned_cpus)), pinned_cpus[0],
                  pinned_cpus[1] if len(pinned_cpus) > 1 else "—", pinned_cpus[0]))
    if run.before:
        header += "; before: %s, measured beside it in this run" % run.before.revision
    elif run.before_note:
        header += "; before: %s" % run.before_note
    log("\n" + header + "\n" + layout + "\n" + t.text())

    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "latest.md"), "w") as f:
        f.write("# Performance\n\n" + header + "\n\n" + layout + "\n\n" + t.markdown() + "\n")
        if run.comparisons:
            f.write("\n## Before (%s) and after, side by side in this run\n\n" % run.before.revision)
            f.write("| figure | unit | before | after | after / before |\n|---|---|---|---|---|\n")
            for row in run.comparisons:
                f.write("| %s | %s | %s | %s | %s |\n" % (
                    row.figure, row.unit, Table.fmt(row.before), Table.fmt(row.after),
                    "—" if row.ratio is None else "%.3g" % row.ratio))
    with open(os.path.join(out, "latest.json"), "w") as f:
        json.dump({"when": stamp, "machine": info, "commit": commit(), "server": kind,
                   "mode": "smoke" if run.smoke else "full", "schedule_ms": run.schedule,
                   "pinned_cpus": pinned_cpus, "before": run.before.revision if run.before else None,
                   "syscalls": syscalls, "rows": t.rows,
                   "before_after": [asdict(c) for c in run.comparisons]},
                  f, indent=1, ensure_ascii=False)
    # The smoke pass checks that each suite ran to its end, never how fast.
    missing = [r["figure"] for r in t.rows if r["ours"] is None and "not built" not in r["note"]
               and "unjudged: needs" not in r["note"] and r["unit"] != "share"]
    if missing:
        log("figures with no value: " + "; ".join(missing))
    if run.failed_suites:
        log("suites that failed: " + "; ".join(run.failed_suites))
        return 1
    return 0
