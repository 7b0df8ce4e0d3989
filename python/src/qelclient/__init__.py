"""Learn which public IPv4 address and UDP port a NAT maps a UDP socket to.

A thin ctypes binding of the QELClient shared library, which sends one
classic (RFC 3489) STUN Binding Request from the socket and reads the
MAPPED-ADDRESS of the answer::

    import socket, qelclient

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with qelclient.Client() as client:
        mapping = client.get_address(sock, "stun.example.net", 3478)
    print(mapping.address, mapping.port)

Every failure raises a subclass of :class:`QelcError` carrying the library's
numeric last-error value as ``code``. For asyncio, ``qelclient.aio`` has an
awaitable :func:`qelclient.aio.get_address` that its task's cancel ends.
"""

from ._client import Client, Mapping, get_address
from ._errors import (
    BadArgumentError,
    CancelledError,
    InternalError,
    LibraryNotFoundError,
    NetworkError,
    SystemCallError,
    NoAnswerError,
    OutOfMemoryError,
    QelcError,
    RequestTimeout,
    ResolutionError,
    ServerError,
    SocketBusyError,
    error_for,
)
from ._library import INTERFACE_VERSION

__version__ = "1.0.0"

__all__ = [
    "BadArgumentError",
    "CancelledError",
    "Client",
    "INTERFACE_VERSION",
    "InternalError",
    "LibraryNotFoundError",
    "Mapping",
    "NetworkError",
    "SystemCallError",
    "NoAnswerError",
    "OutOfMemoryError",
    "QelcError",
    "RequestTimeout",
    "ResolutionError",
    "ServerError",
    "SocketBusyError",
    "error_for",
    "get_address",
]
