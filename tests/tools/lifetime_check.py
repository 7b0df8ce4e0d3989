#!/usr/bin/env python3
"""qelc-probe --lifetime and --hairpin against small servers on loopback that
play the NAT themselves: a redirected answer reaches a port only while that
port's "mapping" lives, that is while the server has exchanged a datagram with
it within the lifetime. Runs as any user, without namespaces; the cases run
side by side. usage: lifetime_check.py PROBE_BINARY"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

COOKIE = 0x2112A442


def attributes(data):
    out, at = {}, 20
    while at + 4 <= len(data):
        kind, length = struct.unpack("!HH", data[at:at + 4])
        out.setdefault(kind, data[at + 4:at + 4 + length])
        at += 4 + (length + 3) // 4 * 4
    return out


class Server(threading.Thread):
    """follows: the redirections it honours ("port", "address"); the rest it
    ignores and answers to the source. lifetime: seconds a port stays
    reachable after its last datagram; None for no NAT at all."""

    def __init__(self, lifetime, follows):
        super().__init__(daemon=True)
        self.lifetime, self.follows = lifetime, follows
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.last = {}
        self.stop = False

    def alive(self, port, now):
        return self.lifetime is None or now - self.last.get(port, -1e9) <= self.lifetime

    def run(self):
        while not self.stop:
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            data, (host, port) = self.sock.recvfrom(4096)
            if len(data) < 20 or struct.unpack("!H", data[:2])[0] != 1:
                continue
            now = time.monotonic()
            self.last[port] = now
            attrs = attributes(data)
            to = port
            if 0x0027 in attrs and "port" in self.follows:
                to = struct.unpack("!H", attrs[0x0027][:2])[0]
            elif 0x0002 in attrs and "address" in self.follows:
                to = struct.unpack("!H", attrs[0x0002][2:4])[0]
            if to != port and not self.alive(to, now):
                continue  # the mapping expired: the NAT drops the answer
            self.last[to] = now
            mapped = struct.pack("!HHxBH4s", 0x0001, 8, 1, port, socket.inet_aton(host))
            answer = struct.pack("!HH", 0x0101, len(mapped)) + data[4:20] + mapped
            self.sock.sendto(answer, (host, to))


def probe(binary, server, *args):
    run = subprocess.run([binary, "--json", *args, f"127.0.0.1:{server.port}"], capture_output=True, text=True,
                         timeout=60)
    return run.returncode, json.loads(run.stdout)["nat"]


def main():
    binary = sys.argv[1]
    failures = []
    lock = threading.Lock()

    def check(ok, what):
        with lock:
            print(("ok   " if ok else "FAIL ") + what)
            if not ok:
                failures.append(what)

    def lifetime_case(lifetime, follows, method):
        server = Server(lifetime, follows)
        server.start()
        start = time.monotonic()
        rc, nat = probe(binary, server, "--lifetime", "--lifetime-max", "10", "--timeout", "300")
        took = time.monotonic() - start
        server.stop = True
        low, high = nat["binding_lifetime_bracket"]
        detail = nat["binding_lifetime"]
        check(rc == 0 and detail["method"] == method and low <= lifetime <= high + 0.05
              and lifetime - 0.6 <= nat["binding_lifetime_s"] <= lifetime and high - low <= 0.6,
              f"a {lifetime} s lifetime through {method}: {nat['binding_lifetime_s']} s, "
              f"bracket {nat['binding_lifetime_bracket']}")
        # The first step above the lifetime ends the search: far from the
        # sum of the idle times tried.
        check(took < 1.5 * lifetime + 2, f"the {lifetime} s search took {took:.1f} s")

    def no_nat_case():
        server = Server(None, ("port",))
        server.start()
        rc, nat = probe(binary, server, "--lifetime", "--lifetime-max", "2", "--hairpin")
        server.stop = True
        check(rc == 0 and nat["binding_lifetime_bracket"] == [2.0, None] and nat["binding_lifetime_s"] is None
              and nat["hairpinning"] is None,
              f"without a NAT: every mapping outlives the maximum, hairpinning unknown ({nat})")

    def neither_case():
        server = Server(2, ())
        server.start()
        rc, nat = probe(binary, server, "--lifetime", "--timeout", "300")
        server.stop = True
        check(rc == 1 and nat["binding_lifetime_s"] is None and nat["binding_lifetime_bracket"] is None
              and "neither" in nat["binding_lifetime"]["note"],
              f"a server that follows neither redirection: {nat['binding_lifetime']['note']}")

    cases = [threading.Thread(target=lifetime_case, args=(2.5, ("port", "address"), "RESPONSE-PORT")),
             threading.Thread(target=lifetime_case, args=(4.2, ("address",), "RESPONSE-ADDRESS")),
             threading.Thread(target=no_nat_case), threading.Thread(target=neither_case)]
    for c in cases:
        c.start()
    for c in cases:
        c.join()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
