"""One run of the suite: what was built, where it runs, what it found so
far. Every figure reads its settings from here and adds its comparisons with
the earlier build here."""

import os
import shutil
import tempfile
from dataclasses import dataclass, field
from typing import List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOT_BUILT = "shipped library not built"
# Pinned pairs stop at the largest count with a goal.
PINNED_PAIRS = 8


def log(text):
    print(text, flush=True)


@dataclass
class Before:
    """The library of an earlier git revision, built in a folder of its own
    and measured beside this build."""
    library: str
    codec_suite: Optional[str]
    revision: str  # the short hash
    footprint_suite: Optional[str]


@dataclass
class Comparison:
    """One figure of the earlier build beside this one."""
    figure: str
    unit: str
    before: Optional[float]
    after: Optional[float]
    ratio: Optional[float]


@dataclass
class Run:
    smoke: bool
    wine: bool  # the unjudged schedule under Wine is measured
    build_dir: str
    jobs: int
    # The waits after each send, read from the built code (qelc_schedule);
    # the intervals between sends are all but the last.
    schedule: List[float]
    before: Optional[Before]
    before_note: Optional[str]
    cpus: List[int]  # the idlest first
    rounds: int
    shipped: Optional[str]
    probe: Optional[str]
    server_exe: Optional[str]
    servers: object = None  # servers.Servers, once started
    pinned_ports: List[int] = field(default_factory=list)
    failed_suites: List[str] = field(default_factory=list)
    comparisons: List[Comparison] = field(default_factory=list)
    tmp: str = field(default_factory=lambda: tempfile.mkdtemp(prefix="qelc-bench-"))

    @property
    def pinned_cpus(self):
        return self.cpus[:PINNED_PAIRS]

    @property
    def suites(self):
        return os.path.join(self.build_dir, "bench")

    def suite(self, name):
        """The path of a suite program of this build, or None when it is not built."""
        p = os.path.join(self.suites, name)
        return p if os.path.exists(p) else None

    @property
    def ports(self):
        return self.servers.ports if self.servers else []

    @property
    def server_count(self):
        return 2 if self.smoke else max(1, (os.cpu_count() or 1) // 2)

    @property
    def libs(self):
        return (["--library=" + self.shipped] if self.shipped else []) + (
            ["--library-before=" + self.before.library] if self.before else [])

    @property
    def smoke_args(self):
        return ["--smoke"] if self.smoke else []

    @property
    def common(self):
        """The arguments every suite that talks to the servers gets."""
        return ["--ports=" + ",".join(str(p) for p in self.ports[:self.server_count])] + self.libs + self.smoke_args

    def compare(self, figure, unit, before, after):
        if before is not None or after is not None:
            self.comparisons.append(Comparison(figure, unit, before, after,
                                               after / before if before and after is not None else None))

    def clean_up(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
