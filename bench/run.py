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

import sys

from perf.main import main

if __name__ == "__main__":
    sys.exit(main(__doc__))
