"""Building this tree, and an earlier revision's library beside it."""

import json
import os
import shutil
import subprocess

from .run import ROOT, Before, log

PEER_PACKAGES = ["libnice-dev", "stun-server", "stun-client", "strace"]


def install_peers():
    """Peers come from Debian's archive; installed only when missing."""
    missing = []
    for pkg in PEER_PACKAGES:
        q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                           capture_output=True, text=True)
        if "install ok installed" not in q.stdout:
            missing.append(pkg)
    if not missing:
        return
    if os.geteuid() != 0:
        log("peers missing and not root, going on without: " + " ".join(missing))
        return
    log("installing peers: " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   env=env, check=False)


def build(build_dir, jobs):
    log("=== configure and build (Release) in " + os.path.relpath(build_dir, ROOT))
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DQELC_BUILD_BENCH=ON",
                    "-DQELC_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)], check=True)


def find_file(build_dir, names):
    for dirpath, _, files in os.walk(build_dir):
        if "CMakeFiles" in dirpath:
            continue
        for name in names:
            if name in files:
                return os.path.join(dirpath, name)
    return None


def build_before(rev, build_root, jobs):
    """The library (and codec suite) as of git revision rev, in a folder of its
    own; returns a Before or a reason string."""
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", rev + "^{commit}"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "unknown revision %s" % rev
    full = r.stdout.strip()
    src = os.path.join(build_root, "bench-before-src")
    stamp = os.path.join(src, ".revision")
    # Extracted once per revision, so that a second run rebuilds nothing.
    if not os.path.exists(stamp) or open(stamp).read().strip() != full:
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", full], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout, check=True)
        archive.wait()
        with open(stamp, "w") as f:
            f.write(full + "\n")
    bdir = os.path.join(build_root, "bench-before")
    log("=== configure and build the library of %s in %s" % (rev, os.path.relpath(bdir, ROOT)))
    try:
        subprocess.run(["cmake", "-S", src, "-B", bdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQELC_BUILD_BENCH=ON", "-DQELC_BUILD_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", bdir, "-j", str(jobs), "--target", "qelclient", "codec_suite"],
                       check=True, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return "library of %s not built" % rev
    # Its own tallies, where its seamed layer has them.
    subprocess.run(["cmake", "--build", bdir, "-j", str(jobs), "--target", "footprint_suite"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lib = find_file(bdir, ["libqelclient.so"])
    codec = os.path.join(bdir, "bench", "codec_suite")
    footprint = os.path.join(bdir, "bench", "footprint_suite")
    if lib is None:
        return "library of %s not built" % rev
    return Before(library=lib, codec_suite=codec if os.path.exists(codec) else None, revision=full[:7],
                  footprint_suite=footprint if os.path.exists(footprint) else None)


def read_schedule(build_dir):
    exe = os.path.join(build_dir, "bench", "qelc_schedule")
    if not os.path.exists(exe):
        return []
    try:
        return json.loads(subprocess.run([exe], capture_output=True, text=True, check=True).stdout)
    except (subprocess.CalledProcessError, ValueError):
        return []
