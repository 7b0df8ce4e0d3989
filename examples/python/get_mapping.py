#!/usr/bin/env python3
"""Prints the public address and port that a STUN server sees a new UDP socket from."""

import argparse
import socket
import sys

import qelclient


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("server", help="STUN server: host name or dotted IPv4 address")
    parser.add_argument("port", nargs="?", type=int, default=3478, help="server port (default 3478)")
    parser.add_argument("--timeout", type=float, help="give up after this many seconds")
    parser.add_argument("--library", help="path of the QELClient library (default: the system's search)")
    args = parser.parse_args()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        try:
            mapping = qelclient.get_address(sock, args.server, args.port,
                                            timeout=args.timeout, library=args.library)
        except qelclient.ServerError as e:
            print(f"the server refused: {e.stun_code} {e.phrase.strip()}", file=sys.stderr)
            return 1
        except qelclient.BadArgumentError as e:
            parser.error(str(e))  # a port or timeout out of range: usage, status 2
        except qelclient.NoAnswerError:
            print("no usable answer (server down, blocked, or not a classic STUN server)", file=sys.stderr)
            return 1
        except (qelclient.QelcError, qelclient.LibraryNotFoundError) as e:
            print(f"failed: {e}", file=sys.stderr)
            return 1
        local = sock.getsockname()
    print(f"local {local[0]}:{local[1]} is seen as {mapping.address}:{mapping.port}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
