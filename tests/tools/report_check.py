#!/usr/bin/env python3
"""qelc-probe --report on loopback, where no NAT is in the way: every row says
so, and what each test saw still shows, so the report's own exchanges are
checked here on every build (the namespace test proves the grading behind
real routers). Against the bundled server every test sees its server side
work; against an RFC 5780 style server, whose answers carry no plain
MAPPED-ADDRESS, the ALG row says why it cannot tell; against a silent one
every row says that nothing answered.
usage: report_check.py PROBE_BINARY SERVER_BINARY"""
import json
import os
import subprocess
import sys
import tempfile
import time


def report(probe, *args, status=0):
    run = subprocess.run([probe, "--report", "--json", *args], capture_output=True, text=True, timeout=60)
    if run.returncode != status:
        sys.exit("qelc-probe %s: exit %d: %s %s" % (" ".join(args), run.returncode, run.stdout, run.stderr))
    out = json.loads(run.stdout)
    return out, {row["id"]: row for row in out["rfc4787"]}


def check(label, rows, expected):
    failed = False
    for row_id, part in expected.items():
        row = rows.get(row_id)
        if row is None or row["verdict"] != "could not be measured" or part not in row["measurement"]:
            print("%s: %s should not be graded and say '%s', got %s" % (label, row_id, part, row))
            failed = True
    return failed


class Server:
    """qelc-stun-server on 127.0.0.1 with an alternate 127.0.0.2, for a with block: its port."""

    def __init__(self, binary, *args):
        self.binary, self.args = binary, args

    def __enter__(self):
        self.work = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.work.name, "port")
        self.proc = subprocess.Popen([self.binary, "127.0.0.1:0", "--alternate", "127.0.0.2", *self.args,
                                      "--port-file", port_file, "--log", os.path.join(self.work.name, "log"),
                                      "--lifetime", "60000"], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            return f.read().strip()

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        self.work.cleanup()


def main():
    probe, server = sys.argv[1], sys.argv[2]
    failed = False
    out, rows = report(probe)
    if not out["answered"] or out["nat"] or out["form"] != "quick":
        print("bundled server: answered %s, nat %s, form %s" % (out["answered"], out["nat"], out["form"]))
        failed = True
    for row in rows.values():
        if "no NAT between here and the server" not in row["measurement"]:
            print("bundled server: %s does not say that no NAT is in the way: %s" % (row["id"], row["measurement"]))
            failed = True
    seen = {
        "REQ-2": "8 sockets all mapped to 127.0.0.1",
        "REQ-3": "8 distinct public endpoints",
        "4.2.1": "preserved: 8 of 8",
        "REQ-4": "8 of 8 sockets kept their parity",
        "REQ-10": "MAPPED-ADDRESS and XOR-MAPPED-ADDRESS both name 127.0.0.1:",
        "REQ-11": "both times",
        "REQ-12": "the server's answers still reached the mapping",
        "REQ-12b": "the ICMP error for port 3477 of 127.0.0.1 reached the socket",
        "REQ-14": "answer (fragmented too) came through",
    }
    failed |= check("bundled server", rows, seen)

    with Server(server, "--style", "rfc5780") as port:
        out, rows = report(probe, "127.0.0.1:" + port)
        failed |= check("rfc5780 server", rows, {
            "REQ-10": "do not carry both MAPPED-ADDRESS and XOR-MAPPED-ADDRESS",
            "REQ-14": "came through",
        })
    # Nothing answered: every test must cope with no answer at all (status 1).
    with Server(server, "--script", "silent") as port:
        out, rows = report(probe, "--timeout", "100", "127.0.0.1:" + port, status=1)
        failed |= check("silent server", rows, {row_id: "no binding request was answered" for row_id in rows})
    print("report check: " + ("FAILED" if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
