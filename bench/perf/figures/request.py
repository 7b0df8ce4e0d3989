"""One request's latency against the raw round trip and libnice, in the
two pinned regimes (client and server on different CPUs, on one CPU), with
the ladder that explains the gap."""

from ..run import NOT_BUILT
from ..suites import median, run_suite
from ..table import Table
from .calls import bookkeeping_counts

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


def collect(run, calls):
    """{regime: [records of each round]}. Server on the first pinned CPU;
    the client beside it or on it, the two regimes in turn, round after
    round. The ladder's bookkeeping rows perform what the counter found of
    each build (calls: the calls figure's data)."""
    regimes = {}
    exe = run.suite("request_suite")
    if not exe or len(run.pinned_ports) < 2:
        return regimes
    one = ["--ports=%d" % run.pinned_ports[0]] + run.libs + run.smoke_args
    work = bookkeeping_counts(calls["records"].get("Calls/Ours"))
    if work:
        one.append("--bookkeeping=" + work)
    work = bookkeeping_counts(calls["records"].get("Calls/Before"))
    if work:
        one.append("--bookkeeping-before=" + work)
    if not run.smoke:
        one.append("--requests=3000")
    pinned_cpus = run.pinned_cpus
    for n in range(run.rounds):
        for key, client in (("cross", pinned_cpus[1]), ("same", pinned_cpus[0])):
            regimes.setdefault(key, []).append(
                run_suite(run, exe, one + ["--cpus=%d" % client], 600, tag="-%s-%d" % (key, n)))
    return regimes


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


def rows(run, t, regimes):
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
            run.compare("Request median, %s, × raw round trip" % words, "ratio", median(old), median(ours))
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
            run.compare("Request median, %s, × libnice bind" % words, "ratio", median(old_nice), median(nice))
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
                run.compare("CPU per request (%s), × raw round trip" % words, "ratio", median(old_cpu), median(cpu))
            t.add("Request, %s: CPU per request vs raw round trip" % words, median(cpu), 1.0, "×",
                  ratio=median(cpu), note=note)
        p99 = round_ratios(rounds, "ours", "floor", "p99_us")
        if p99:
            t.add("Request, %s: p99 vs raw round trip" % words, median(p99), 1.0, "×", ratio=median(p99),
                  note=spread(p99))
