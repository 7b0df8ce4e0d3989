#!/usr/bin/env python3
"""Prints the public address and port that a STUN server sees an asyncio datagram endpoint from.

The mapping is taken before the endpoint's own traffic starts: while the
request runs, the transport does not read and the library consumes every
datagram that reaches the socket, so an application that must not lose any
takes the mapping first, as here, or on a socket of its own. --timeout
cancels the request with asyncio.wait_for, which ends the library's call at
once.
"""

import argparse
import asyncio
import sys

import qelclient
import qelclient.aio


class Printer(asyncio.DatagramProtocol):
    def datagram_received(self, data: bytes, addr: object) -> None:
        print(f"{len(data)} bytes from {addr}")


async def main(args: argparse.Namespace) -> int:
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(Printer, local_addr=("0.0.0.0", 0))
    try:
        request = qelclient.aio.get_address(transport, args.server, args.port, library=args.library)
        mapping = await asyncio.wait_for(request, args.timeout)
    except asyncio.TimeoutError:
        print(f"no answer within {args.timeout:g} s", file=sys.stderr)
        return 1
    except (qelclient.QelcError, qelclient.LibraryNotFoundError) as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    finally:
        local = transport.get_extra_info("sockname")
        transport.close()
    print(f"local {local[0]}:{local[1]} is seen as {mapping.address}:{mapping.port}")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", help="STUN server: host name or dotted IPv4 address")
    parser.add_argument("port", nargs="?", type=int, default=3478, help="server port (default 3478)")
    parser.add_argument("--timeout", type=float, default=None, help="give up after this many seconds")
    parser.add_argument("--library", help="path of the QELClient library (default: the system's search)")
    sys.exit(asyncio.run(main(parser.parse_args())))
