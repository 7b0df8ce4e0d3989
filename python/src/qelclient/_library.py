"""Loading the shared library and declaring its exports for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import TYPE_CHECKING, Dict, List, Union

from ._errors import LibraryNotFoundError

INTERFACE_VERSION = 15

_WINDOWS = sys.platform == "win32"

# The header's QELC_SOCKET: a SOCKET (pointer-sized, unsigned) on Windows,
# a descriptor elsewhere.
SOCKET = ctypes.c_size_t if _WINDOWS else ctypes.c_int

PathArg = Union[str, "os.PathLike[str]", None]

if TYPE_CHECKING:
    # Null-terminated UTF-16 text, as the exports take it.
    Wide = ctypes.Array[ctypes.c_uint16]


def _candidates() -> List[str]:
    if _WINDOWS:
        # The loader of a Python host does not search PATH for a bare name,
        # find_library does.
        found = ctypes.util.find_library("QELClient")
        return ([found] if found else []) + ["QELClient.dll"]
    # The soname first, so that a build of another major version is not
    # picked up by accident; the loader's own search covers LD_LIBRARY_PATH.
    names = ["libqelclient.so.1"]
    found = ctypes.util.find_library("qelclient")
    if found and found not in names:
        names.append(found)
    return names


class Library:
    """The loaded library with typed exports and the thread's last-error."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        try:
            self.init = dll.QELC_Init
            self.shutdown = dll.QELC_Shutdown
            self.free = dll.QELC_Free
            self.get_address = dll.QELC_GetAddress
            self.get_server_error_phrase = dll.QELC_GetServerErrorPhrase
            if not _WINDOWS:
                self._get_last_error = dll.QELC_GetLastError
                self._set_last_error = dll.QELC_SetLastError
        except AttributeError as e:
            raise LibraryNotFoundError(f"{path} is not the QELClient library: {e}") from None

        u64 = ctypes.c_uint64
        self.init.argtypes = [ctypes.c_uint32, ctypes.POINTER(u64)]
        self.shutdown.argtypes = [u64]
        self.free.argtypes = [u64]
        self.get_address.argtypes = [u64, ctypes.c_void_p, ctypes.c_uint16, SOCKET,
                                     ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint16)]
        self.get_server_error_phrase.argtypes = [u64, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
        for f in (self.init, self.shutdown, self.free, self.get_address, self.get_server_error_phrase):
            f.restype = ctypes.c_int
        if not _WINDOWS:
            self._get_last_error.argtypes = []
            self._get_last_error.restype = ctypes.c_uint32
            self._set_last_error.argtypes = [ctypes.c_uint32]
            self._set_last_error.restype = None

    # Several failures set no last-error value, so it is cleared before each
    # call whose reason is read. ctypes keeps a per-thread copy of the Windows
    # value around every call into a library loaded with use_last_error.
    def clear_last_error(self) -> None:
        if sys.platform == "win32":
            ctypes.set_last_error(0)
        else:
            self._set_last_error(0)

    def last_error(self) -> int:
        if sys.platform == "win32":
            return int(ctypes.get_last_error()) & 0xFFFFFFFF
        return int(self._get_last_error())


def _open(name: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        # __stdcall on x86; the same as cdecl on x64.
        return ctypes.WinDLL(name, use_last_error=True)
    return ctypes.CDLL(name)


_cache: Dict[str, Library] = {}
_cache_lock = threading.Lock()


def load(library: PathArg = None) -> Library:
    """Loads the library from ``library``, or by the system's search when None."""
    if library is not None:
        path = os.fspath(library)
        if not isinstance(path, str) or not path:
            raise LibraryNotFoundError(f"not a library path: {library!r}")
        names = [path]
    else:
        names = _candidates()
    with _cache_lock:
        for name in names:
            if name in _cache:
                return _cache[name]
        failures = []
        for name in names:
            try:
                dll = _open(name)
            except OSError as e:
                failures.append(str(e))
                continue
            lib = Library(dll, name)
            _cache[name] = lib
            return lib
    where = "" if library is not None else " (searched: " + ", ".join(names) + ")"
    raise LibraryNotFoundError("cannot load the QELClient library" + where + ": " + "; ".join(failures))


def wide(text: str) -> Wide:
    """The text as null-terminated UTF-16 in the machine's byte order."""
    data = text.encode("utf-16-le" if sys.byteorder == "little" else "utf-16-be") + b"\0\0"
    # An array of 16-bit units, so that the buffer is aligned for them.
    return (ctypes.c_uint16 * (len(data) // 2)).from_buffer_copy(data)


def from_wide(buffer: Wide, size: int) -> str:
    """Decodes ``size`` bytes of UTF-16 text, terminator included."""
    data = bytes(buffer)[: max(size - 2, 0)]
    return data.decode("utf-16-le" if sys.byteorder == "little" else "utf-16-be", "replace")

