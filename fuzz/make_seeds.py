#!/usr/bin/env python3
"""Writes the seed corpus of the STUN decoder fuzzer into the given folder:
well-formed answers of each kind and cut or bent variants of them. With
--answers, the seeds of the whole-path fuzzer instead: the same datagrams
behind the control byte (0: take the request's transaction ID), and the cases
only a socket shows (empty, oversized, another transaction's)."""
import os
import struct
import sys

TID = bytes(range(0xA0, 0xB0))


def attribute(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def message(kind, attributes, declared=None):
    body = b"".join(attributes)
    return struct.pack(">HH", kind, len(body) if declared is None else declared) + TID + body


def address(port, ip, family=1):
    return struct.pack(">BBHI", 0, family, port, ip)


def error(code, phrase=b""):
    return struct.pack(">HBB", 0, code // 100, code % 100) + phrase


def seeds():
    response = message(0x0101, [attribute(1, address(54321, 0xC0000201)),
                                attribute(4, address(3478, 0xC6336401)),
                                attribute(5, address(3479, 0xCB007101))])
    assert len(response) == 56
    bad_request = message(0x0111, [attribute(9, error(400, b"Bad Request\0"))])
    unknown = message(0x0111, [attribute(9, error(420, b"Unknown Attribute\0\0\0")),
                               attribute(0x000A, struct.pack(">HHHH", 0x0020, 0x0030, 0x8040, 0x8040))])
    yield "binding-response", response
    yield "error-with-phrase", bad_request
    yield "error-420-unknown-attributes", unknown
    yield "error-no-phrase", message(0x0111, [attribute(9, error(500))])
    yield "error-utf8-phrase", message(0x0111, [attribute(9, error(438, "Veraltet \u00fc".encode()))])
    yield "response-odd-lengths", message(0x0101, [attribute(0x8001, b"abc"), attribute(6, b"u"),
                                                   attribute(1, address(1, 0x7F000001))])
    yield "response-required-unknown", message(0x0101, [attribute(1, address(1, 1)), attribute(0x000C, b"")])
    yield "binding-request", message(0x0001, [])
    yield "truncated-response", response[:40]
    yield "truncated-header", response[:19]
    yield "lying-length", message(0x0101, [attribute(1, address(1, 1))], declared=200)
    yield "value-past-end", message(0x0101, [struct.pack(">HH", 0x8001, 64) + b"\0" * 8])
    yield "truncated-error", bad_request[:30]
    # The largest datagram there is, so that mutations reach the size limits.
    yield "error-longest-phrase", message(0x0111, [attribute(9, error(401, b"x" * 2019 + b"\0"))])
    filler = [attribute(0x8000 + i, b"\xEE" * 8) for i in range(166)]
    yield "response-2048", message(0x0101, filler + [attribute(1, address(1, 1)), attribute(0x8FFF, b"\0" * 20)])


def answers():
    for name, data in seeds():
        yield name, b"\0" + data
    yield "empty-datagram", b"\0"
    yield "oversized-datagram", b"\0" + message(0x0101, [attribute(0x8001, b"\xEE" * 2025)])
    yield "foreign-transaction", b"\1" + message(0x0101, [attribute(1, address(7, 0xC6336407))])


def main():
    whole_path = sys.argv[1] == "--answers"
    out = sys.argv[2] if whole_path else sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in (answers() if whole_path else seeds()):
        limit = 2049 if whole_path else 2048
        assert len(data) <= limit or name == "oversized-datagram", name
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
