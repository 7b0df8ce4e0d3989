#!/usr/bin/env python3
"""The cost of a request through the package, side by side in one process.

    python3 python/bench_requests.py LIBRARY SERVER [--before DIR] [--rounds N] [--requests N]

LIBRARY is the shared library, SERVER the bundled qelc-stun-server, started
here on loopback. Each round times, taking turns request by request (each
of the possible orders in turn): a sync call on the main thread, a sync
call with timeout=, and an aio request on a datagram transport; with
--before, also a sync call of another copy of the package (DIR holds its
qelclient folder, such as an earlier revision's python/src). Prints each
median in microseconds and its ratio to the sync median of the same round,
then the median of the rounds' ratios.
"""

import argparse
import asyncio
import importlib.util
import itertools
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent / "src"))
import qelclient  # noqa: E402
import qelclient.aio  # noqa: E402

LOOPBACK = "127.0.0.1"


def load_before(directory: str):
    """The package in DIR/qelclient under another name, beside this one."""
    found = importlib.util.spec_from_file_location(
        "qelclient_before", os.path.join(directory, "qelclient", "__init__.py"),
        submodule_search_locations=[os.path.join(directory, "qelclient")])
    module = importlib.util.module_from_spec(found)
    sys.modules["qelclient_before"] = module
    found.loader.exec_module(module)
    return module


def start_server(path: str, folder: str) -> "tuple[subprocess.Popen, int]":
    port_file = os.path.join(folder, "port")
    server = subprocess.Popen([path, "--port", "0", "--port-file", port_file, "--quiet", "--lifetime", "600000"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(port_file) and os.path.getsize(port_file):
            return server, int(open(port_file).read())
        time.sleep(0.01)
    server.kill()
    raise SystemExit("the server did not start")


async def round_of(library: str, port: int, requests: int, before) -> "dict[str, float]":
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, local_addr=(LOOPBACK, 0))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock, qelclient.Client(library) as client:
        sock.bind((LOOPBACK, 0))
        old = before.Client(library) if before else None
        kinds: "list[tuple[str, Callable[[], Any]]]" = [
            ("sync", lambda: client.get_address(sock, LOOPBACK, port)),
            ("sync, timeout=", lambda: client.get_address(sock, LOOPBACK, port, timeout=5)),
            ("aio", lambda: qelclient.aio.get_address(transport, LOOPBACK, port, library=library)),
        ]
        if old:
            kinds.append(("sync, before", lambda: old.get_address(sock, LOOPBACK, port)))
        times: "dict[str, list[int]]" = {name: [] for name, _ in kinds}
        # Every order in turn, so that each kind follows each other as often:
        # what ran just before weighs on a call (the end of a timed call's
        # timer thread, a worker going idle).
        orders = list(itertools.permutations(kinds))
        for number in range(requests):
            for name, call in orders[number % len(orders)]:
                started = time.perf_counter_ns()
                result = call()
                if asyncio.iscoroutine(result):
                    await result
                times[name].append(time.perf_counter_ns() - started)
        if old:
            old.close()
    transport.close()
    return {name: statistics.median(values) / 1000 for name, values in times.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("library")
    parser.add_argument("server")
    parser.add_argument("--before", help="a folder with another copy of the qelclient package")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    before = load_before(args.before) if args.before else None
    with tempfile.TemporaryDirectory() as folder:
        server, port = start_server(args.server, folder)
        try:
            ratios: "dict[str, list[float]]" = {}
            for number in range(args.rounds):
                medians = asyncio.run(round_of(args.library, port, args.requests, before))
                line = ", ".join(f"{name} {value:.1f} µs ({value / medians['sync']:.2f} ×)"
                                 for name, value in medians.items())
                print(f"round {number + 1}: {line}", flush=True)
                for name, value in medians.items():
                    ratios.setdefault(name, []).append(value / medians["sync"])
        finally:
            server.terminate()
            server.wait()
    print("median of the rounds' ratios to a sync request: " +
          ", ".join(f"{name} {statistics.median(values):.2f} ×" for name, values in ratios.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
