"""System calls (strace -c -f), heap calls and the bookkeeping at libc of
one request, from calls_suite."""

import os

from ..run import NOT_BUILT, log
from ..suites import run_suite, syscalls_per_request
from ..table import Table

# A transaction ID costs a getrandom once in 16 requests: 256 bytes of the
# kernel's refill a thread's cache of 16 IDs. The goal of 10 calls is the
# request's own; the refill comes on top, amortised, and is judged apart,
# with room for one refill more in the span strace counts.
ID_REFILLS_PER_REQUEST = 1 / 16
ID_REFILLS_ROOM = 1.1


def collect(run):
    """{"records": calls_suite under the preloaded counter, "syscalls":
    {who: per request, or a reason}}."""
    data = {"records": {}, "syscalls": {}}
    exe = run.suite("calls_suite")
    if exe and run.ports:
        one = ["--ports=%d" % run.ports[0]] + run.libs
        counter = os.path.join(run.suites, "libqelc_call_counter.so")
        preload = ["env", "LD_PRELOAD=" + counter] if os.path.exists(counter) else None
        data["records"] = run_suite(run, exe, one + run.smoke_args, 300, prefix=preload)
        counts = (10, 30) if run.smoke else (200, 1200)
        for who in ["Floor", "Design", "Nice", "Ours"] + (["Before"] if run.before else []):
            log("=== system calls of %s (strace -c -f)" % who)
            data["syscalls"][who] = syscalls_per_request(exe, one, who, counts, run.tmp)
    return data


def rows(run, t, data):
    """data["records"]: calls_suite under the preloaded counter;
    data["syscalls"]: {who: {"total": per request, "calls": {name: per
    request}} or a reason}."""
    heap, syscalls = data["records"], data["syscalls"]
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
            run.compare("System calls per request", "calls", per("Before"), per("Ours"))
        if ours["calls"].get("getrandom"):
            extra.append("getrandom: the thread's cache of transaction IDs, refilled once in 16 requests")
        note = "; ".join([note] + extra)
    else:
        note = ours or "not measured"
    refills = ours["calls"].get("getrandom", 0) if isinstance(ours, dict) else 0
    t.add("System calls per request (strace -c -f)", per("Ours"), per("Floor"), "calls", "≤ 10 + 1/16 getrandom",
          lambda o, f, q: o - refills <= 10 + 1e-9 and refills <= ID_REFILLS_PER_REQUEST * ID_REFILLS_ROOM,
          note=note)
    def heap_of(who):
        return heap.get("Calls/%s" % who, {})
    h = heap_of("Ours")
    if h.get("heap_allocations_per_request") is not None:
        note = "every malloc-family call of the process (LD_PRELOAD counter); frees %s, %s bytes" % (
            Table.fmt(h.get("heap_frees_per_request")), Table.fmt(h.get("heap_bytes_per_request")))
        old = heap_of("Before").get("heap_allocations_per_request")
        if old is not None:
            note += "; before %s" % Table.fmt(old)
            run.compare("Heap calls per request (allocating)", "calls", old, h["heap_allocations_per_request"])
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
            run.compare(figure, "calls", old, v)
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
