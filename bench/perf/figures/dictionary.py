"""The field dictionary's costs, shown and not judged."""

from ..suites import ns_per_iteration, run_named


def collect(run):
    return run_named(run, "dictionary_suite", 120)


def rows(run, t, rec):
    for key, figure in [("Dictionary/BuildAndTearDown", "Dictionary: build and tear-down (a node per table row)"),
                        ("Dictionary/FindDescriptor", "Dictionary: one descriptor lookup"),
                        ("Dictionary/FormatUInt32Detailed", "Dictionary: a 32-bit value, detailed text"),
                        ("Dictionary/HexDumpOf64Bytes", "Dictionary: hex dump of 64 bytes")]:
        v = ns_per_iteration(rec.get(key))
        if v is not None:
            t.add(figure, v, None, "ns", note="shown, not judged: no request uses the dictionary")
