"""Heap allocations and bytes of one successful request and of a live
instance, from the footprint suite."""

from ..run import NOT_BUILT
from ..suites import run_named
from ..table import Table


def collect(run):
    if run.suite("footprint_suite") and not run.ports:
        return {}
    return run_named(run, "footprint_suite", 300)


def rows(run, t, rec):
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
