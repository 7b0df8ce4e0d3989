"""The seamed platform layer's own tallies of one answered request, from
the footprint suite of this build and of the earlier one."""

from ..suites import run_suite
from ..table import Table


def collect(run):
    """The earlier build's footprint records, where it has such a suite;
    this build's come with the footprint figure."""
    if not (run.before and run.before.footprint_suite and run.ports):
        return None
    return run_suite(run, run.before.footprint_suite,
                     ["--ports=%d" % run.ports[0], "--benchmark_filter=Work"] + run.smoke_args, 300, tag="-before")


def rows(run, t, rec, before_rec):
    """rec: this build's footprint records; before_rec: the earlier
    build's, None without an earlier build."""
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
            run.compare(figure, "count", o, v)
        elif before_rec is not None:
            note += "; the earlier build has no such counter"
        t.add(figure, v, None, "count", "≤ %d" % goal if goal else None,
              (lambda o, r, q, g=goal: o <= g + 1e-9) if goal else None, note=note)
