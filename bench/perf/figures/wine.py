"""The schedule of the Windows DLL under Wine against a silent sink,
unjudged: the DLL that ships (clang and lld); the host that loads it is
built with mingw-w64's GCC."""

import os
import shutil
import socket
import struct
import subprocess
import time

from ..run import ROOT

WINE_ARCHES = [("x64", "x86_64"), ("x86", "i686")]


def collect(run):
    """{arch: intervals or a reason}; None where the run leaves Wine out."""
    if run.smoke or not run.wine:
        return None
    return {arch: wine_schedule(os.path.dirname(run.build_dir), run.jobs, arch, triplet)
            for arch, triplet in WINE_ARCHES}


def wine_schedule(build_root, jobs, arch, triplet):
    """Unjudged: the Windows DLL under Wine against a silent sink."""
    wine = shutil.which("wine")
    compiler = shutil.which(triplet + "-w64-mingw32-g++-posix") or shutil.which(triplet + "-w64-mingw32-g++")
    if wine is None or compiler is None:
        return "wine or mingw-w64 not installed"
    # The DLL that ships: clang and lld, built as the Windows zips are.
    wdir = os.path.join(build_root, "bench-mingw-clang-" + arch)
    toolchain = os.path.join(ROOT, "cmake", "toolchain-clang-mingw-%s.cmake" % triplet)
    try:
        subprocess.run(["cmake", "-S", ROOT, "-B", wdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DCMAKE_TOOLCHAIN_FILE=" + toolchain, "-DQELC_BUILD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", wdir, "-j", str(jobs), "--target", "QELClient"],
                       check=True, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return "Windows DLL not built (clang 16 and lld 16 with mingw-w64)"
    dll = None
    for dirpath, _, files in os.walk(wdir):
        for f in files:
            if f.lower() == "qelclient.dll":
                dll = os.path.join(dirpath, f)
    if dll is None:
        return "Windows DLL not built"
    # Beside the DLL, so that it loads by its plain name as a host would do it.
    host = os.path.join(os.path.dirname(dll), "wine_host.exe")
    r = subprocess.run([compiler, "-O2", "-static", "-I", os.path.join(ROOT, "include"),
                        os.path.join(ROOT, "bench", "peers", "wine_host.cpp"), "-o", host, "-lws2_32"])
    if r.returncode != 0:
        return "Windows host not built"
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(0.2)
    port = sink.getsockname()[1]
    launcher = ["sh", os.path.join(ROOT, "cmake", "wine-run.sh"), host]
    # The first start of a prefix takes a while; do it before the timed run.
    subprocess.run(launcher, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    p = subprocess.Popen(launcher + [os.path.basename(dll), str(port)], cwd=os.path.dirname(dll),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    arrivals = []
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline and p.poll() is None:
        try:
            _, anc, _, _ = sink.recvmsg(2048, 256)
        except socket.timeout:
            continue
        at = time.time()
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and len(data) >= 16:
                sec, nsec = struct.unpack("qq", data[:16])
                at = sec + nsec / 1e9
        arrivals.append(at * 1e3)
    if p.poll() is None:
        p.kill()
    p.wait()
    sink.close()
    if len(arrivals) < 2:
        return "the DLL under Wine sent %d request(s)" % len(arrivals)
    return [b - a for a, b in zip(arrivals, arrivals[1:])]


def rows(run, t, wine):
    for arch, intervals in (wine or {}).items():
        if isinstance(intervals, str):
            t.add("Schedule under Wine (%s)" % arch, None, None, "ms", note=intervals)
            continue
        for i, nominal in enumerate(run.schedule[:-1], start=1):
            if i - 1 < len(intervals):
                v = intervals[i - 1]
                t.add("Schedule: interval %d (Wine, %s)" % (i, arch), v, float(nominal), "ms",
                      note="unjudged; the shipped (clang) DLL; off by %+.2f ms" % (v - nominal))
