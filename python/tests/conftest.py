"""Fixtures: the library under test and the bundled STUN server.

Both paths come from --qelc-library / --qelc-server or from the variables
QELC_TEST_LIBRARY / QELC_TEST_SERVER; without them, from the native build
of this source tree (build/native).
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

SOURCE_ROOT = Path(__file__).resolve().parents[2]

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
def stun_server(server_path: str, tmp_path: Path) -> Iterator[StartServer]:
    """Starts the bundled server on 127.0.0.1 with the given options; gives its port."""
    processes: List[subprocess.Popen] = []

    def start(*options: str) -> int:
        port_file = tmp_path / f"server{len(processes)}.port"
        # --lifetime keeps a server that a broken test leaves behind bounded.
        process = subprocess.Popen(
            [server_path, "--port", "0", "--port-file", str(port_file), "--quiet", "--lifetime", "120000",
             *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        processes.append(process)
        deadline = time.monotonic() + 10
        while not port_file.exists():
            if process.poll() is not None:
                pytest.fail(f"the server did not start: {process.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                pytest.fail("the server wrote no port file within 10 s")
            time.sleep(0.01)
        return int(port_file.read_text())

    yield start
    for process in processes:
        process.terminate()
    for process in processes:
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stderr.close()
