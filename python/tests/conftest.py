"""Fixtures: the library under test and the bundled STUN server.

Both paths come from --qelc-library / --qelc-server or from the variables
QELC_TEST_LIBRARY / QELC_TEST_SERVER; without them, from the native build
of this source tree (build/native).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

SOURCE_ROOT = Path(__file__).resolve().parents[2]

sys.path.insert(0, str(SOURCE_ROOT / "tests" / "support"))
from bundled_server import BundledServer, ServerNotStarted  # noqa: E402

try:
    import qelclient  # noqa: F401
except ImportError:  # running from the source tree without installing
    sys.path.insert(0, str(SOURCE_ROOT / "python" / "src"))


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--qelc-library", help="path of the shared library to test")
    parser.addoption("--qelc-server", help="path of qelc-stun-server")


def _first(pattern: str) -> Optional[str]:
    found = sorted(p for p in (SOURCE_ROOT / "build" / "native").glob(pattern) if p.is_file())
    return str(found[0]) if found else None


def _configured(config: pytest.Config, option: str, variable: str, pattern: str) -> str:
    value = config.getoption(option) or os.environ.get(variable) or _first(pattern)
    if not value:
        pytest.exit(f"no {option}: pass it, set {variable}, or build build/native first", returncode=4)
    return value


@pytest.fixture(scope="session")
def library(pytestconfig: pytest.Config) -> str:
    return _configured(pytestconfig, "--qelc-library", "QELC_TEST_LIBRARY",
                       "**/libqelclient.so.1" if sys.platform != "win32" else "**/QELClient.dll")


@pytest.fixture(scope="session")
def server_path(pytestconfig: pytest.Config) -> str:
    return _configured(pytestconfig, "--qelc-server", "QELC_TEST_SERVER", "bin/qelc-stun-server")


@pytest.fixture
def client(library: str) -> Iterator["qelclient.Client"]:
    import qelclient

    with qelclient.Client(library) as c:
        yield c


StartServer = Callable[..., int]


@pytest.fixture
def stun_server(server_path: str) -> Iterator[StartServer]:
    """Starts the bundled server on 127.0.0.1 with the given options; gives its port."""
    servers: List[BundledServer] = []

    def start(*options: str) -> int:
        try:
            server = BundledServer(server_path, *options)
        except ServerNotStarted as e:
            pytest.fail(str(e))
        servers.append(server)
        return server.port

    yield start
    for server in servers:
        server.stop()
