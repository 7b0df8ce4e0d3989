"""The run from the command line to the report: build, servers, every
figure's collection in the order the suites must run, the table in its own
order, the report."""

import argparse
import os
import signal
import sys

from . import build, report, servers
from .figures import (calls, codec, command, dictionary, footprint, idle, load, request, tallies, threads,
                      wine)
from .machine import choose_cpus
from .run import ROOT, Run, log
from .table import Table


def parse_args(doc, argv):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--smoke", action="store_true", help="every figure very briefly; no judgement")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench-release"))
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--no-build", action="store_true", help="use what the build dir holds")
    ap.add_argument("--no-install", action="store_true", help="do not install missing peers")
    ap.add_argument("--no-wine", action="store_true", help="leave out the schedule under Wine (unjudged)")
    ap.add_argument("--before", metavar="REV", default=None,
                    help="git revision whose library is measured beside this one, alternating")
    ap.add_argument("--cpus", metavar="SERVER,CLIENT", default=None,
                    help="the two CPUs of the request regimes: the server on the first, the client on the "
                         "second (different CPUs) or on the first (one CPU); default the idlest two")
    ap.add_argument("--rounds", type=int, default=None,
                    help="interleaved rounds of the two request regimes (default 5; smoke 1)")
    ap.add_argument("--out", default=None, help="folder for latest.md/json (default bench/results; "
                                                "smoke: the build dir)")
    return ap.parse_args(argv)


def start_servers(run):
    """The servers on loopback: the bundled one, else Debian's stund; then,
    for the pairs and the regimes, a bundled one pinned to each pinned CPU."""
    lifetime = servers.SERVER_LIFETIME_MS["smoke" if run.smoke else "full"]
    run.servers = servers.Servers()
    ok = run.server_exe is not None and run.servers.start_bundled(run.server_exe, run.server_count, lifetime)
    if not ok:
        run.servers.stop()
        run.servers = servers.Servers()
        ok = run.servers.start_stund(run.server_count)
    if not ok:
        log("no STUN server could be started on loopback")
    if ok and run.server_exe is not None and run.servers.kind.startswith("bundled"):
        first = len(run.servers.ports)
        if run.servers.start_bundled(run.server_exe, len(run.pinned_cpus), lifetime, run.pinned_cpus):
            run.pinned_ports = run.servers.ports[first:]


def main(doc, argv=None):
    args = parse_args(doc, argv)
    # A timeout's SIGTERM unwinds like an error, so the servers are stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    if not args.no_install:
        build.install_peers()
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build.build(build_dir, args.jobs)
    before, before_note = None, None
    if args.before:
        got = build.build_before(args.before, os.path.dirname(build_dir), args.jobs)
        if isinstance(got, str):
            before_note = got
            log(got)
        else:
            before = got
    cpus = choose_cpus()
    if args.cpus:
        chosen = [int(c) for c in args.cpus.split(",")][:2]
        cpus = chosen + [c for c in cpus if c not in chosen]
    run = Run(smoke=args.smoke, wine=not args.no_wine, build_dir=build_dir, jobs=args.jobs,
              schedule=build.read_schedule(build_dir), before=before, before_note=before_note, cpus=cpus,
              rounds=args.rounds or (1 if args.smoke else 5),
              shipped=build.find_file(build_dir, ["libqelclient.so"]),
              probe=build.find_file(build_dir, ["qelc-probe"]),
              server_exe=build.find_file(build_dir, ["qelc-stun-server"]))
    try:
        try:
            start_servers(run)
            codec_data = codec.collect(run)
            calls_data = calls.collect(run)
            request_data = request.collect(run, calls_data)
            threads_data = threads.collect(run)
            idle_data = idle.collect(run)
            footprint_data = footprint.collect(run)
            load_data = load.collect(run)
            dictionary_data = dictionary.collect(run)
            before_tallies = tallies.collect(run)
            command_data = command.collect(run)
        finally:
            if run.servers:
                run.servers.stop()
        wine_data = wine.collect(run)

        t = Table(judged=not run.smoke)
        codec.rows(run, t, codec_data)
        request.rows(run, t, request_data)
        threads.rows(run, t, threads_data)
        calls.rows(run, t, calls_data)
        tallies.rows(run, t, footprint_data, before_tallies)
        idle.rows(run, t, idle_data)
        wine.rows(run, t, wine_data)
        command.rows(run, t, command_data)
        footprint.rows(run, t, footprint_data)
        load.rows(run, t, load_data)
        dictionary.rows(run, t, dictionary_data)
        out = args.out or (build_dir if run.smoke else os.path.join(ROOT, "bench", "results"))
        return report.write(run, t, out, calls_data["syscalls"])
    finally:
        run.clean_up()
