"""Loading and unloading the shipped library beside an empty one."""

from ..run import NOT_BUILT
from ..suites import ns_per_iteration, run_named


def collect(run):
    return run_named(run, "load_suite", 300)


def rows(run, t, rec):
    ours = ns_per_iteration(rec.get("Load/Shipped"))
    empty = ns_per_iteration(rec.get("Load/Empty"))
    stays = rec.get("Load/Shipped", {}).get("stays_loaded")
    note = "ref: empty shared library"
    if stays:
        note += "; WARNING: stays mapped after dlclose"
    t.add("Load + unload of the shipped library", None if ours is None else ours / 1e3,
          None if empty is None else empty / 1e3, "µs", "< 1 ms", lambda o, r, q: o < 1000,
          note=note if ours is not None else NOT_BUILT)
