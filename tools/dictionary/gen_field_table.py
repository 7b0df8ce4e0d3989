#!/usr/bin/env python3
"""Writes dictionary/field_table.generated.cpp: the field dictionary's 874
descriptor rows and 274 member tables, in registration order.

The output depends on nothing but this script and the enumeration names in
dictionary/field_enumerations.h; the pseudo-random choices come from a fixed
seed and a generator of our own, so every run writes the same bytes.

    gen_field_table.py [--check] [output]

--check compares instead of writing and exits 1 on any difference.
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ENUM_HEADER = os.path.join(ROOT, "dictionary", "field_enumerations.h")
DEFAULT_OUTPUT = os.path.join(ROOT, "dictionary", "field_table.generated.cpp")

UNLIMITED = 0xFFFFFFFF
MASK64 = (1 << 64) - 1


class Prng:
    """splitmix64: small, and the same on every Python."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]

    def sample(self, items, count):
        pool = list(items)
        self.shuffle(pool)
        return pool[:count]


# Registration runs: (kind, scope, rows).
SCALAR_RUNS = [(5, 1), (1, 19), (4, 10), (3, 12), (2, 29), (5, 38), (6, 9), (5, 133),
               (7, 162), (0, 2), (7, 43), (0, 10), (5, 3), (7, 129)]
STRUCTURE_RUNS = [(5, 46), (6, 14), (5, 66), (7, 108), (0, 5), (7, 35)]

# (value class, type code, formatter pair, rows). "Enum" rows take an
# enumeration type each.
SLOTS = [
    (1, 0, "UInt32", 197), (1, 0, "Enum", 40), (1, 3, "UInt32", 35), (1, 3, "Enum", 5),
    (1, 9, "UInt32", 11), (1, 11, "IPv4", 4),
] + [(1, code, "UInt32", 1) for code in list(range(129, 137)) + [138, 139, 140]] + [
    (2, 0, "UInt64", 57), (2, 3, "UInt64", 33), (2, 6, "UInt64", 3), (2, 9, "UInt64", 1),
    (2, 12, "Hex64", 3),
    (3, 0, "Utf16", 53), (3, 4, "Utf16", 41),
    (4, 0, "UtcDateTime", 5), (4, 5, "UtcDateTime", 19), (4, 7, "Duration", 7), (4, 10, "LocalDateTime", 1),
    (5, 0, "UInt32Array", 5), (6, 0, "UInt64Array", 3), (8, 0, "Password", 4),
    (9, 0, "ByteString", 17), (9, 11, "IPv6", 1), (10, 0, "ProtectedBytes", 13),
    (11, 0, "Int32", 19), (11, 3, "Int32", 4), (12, 0, "Int64", 1), (13, 0, "Guid", 5),
    (14, 0, "Utf8", 1), (14, 4, "Utf8", 1),
]

SUB_SCOPE_ZERO_MAX = 841

# Scalars whose place and identity are fixed: (run index, offset in run) ->
# (class, type code, pair, number).
FIXED_SCALARS = {
    (0, 0): (1, 0, "UInt32", 0),
    (1, 0): (4, 7, "Duration", 1),
    (1, 1): (2, 3, "UInt64", 2),
    (1, 13): (1, 0, "UInt32", 14),       # member of 0x1005
    (11, 4): (9, 0, "ByteString", 639),  # the member of 0x129c
    (13, 20): (1, 0, "UInt32", 772),     # 772 and 773 each under two classes
    (13, 41): (2, 0, "UInt64", 772),
    (13, 62): (1, 0, "UInt32", 773),
    (13, 83): (3, 4, "Utf16", 773),
    (13, 110): (3, 0, "Utf16", 774),     # members of 0x132b
    (13, 111): (11, 0, "Int32", 776),
    (13, 112): (8, 0, "Password", 781),
}

SELF_CONTAINED = 0x1273
ANY_FIELD_HOLDER = 0x129C
LAST_STRUCTURE = 0x132B


def read_enumerations():
    with open(ENUM_HEADER, encoding="utf-8") as f:
        names = re.findall(r'"enum ([A-Za-z_][A-Za-z0-9_:]*)"', f.read())
    if len(names) != 45 or len(set(names)) != 45:
        sys.exit("expected 45 distinct enumeration names in %s, found %d" % (ENUM_HEADER, len(names)))
    return names


def build_scalars(rng, enumerations):
    pool = []
    for value_class, code, pair, rows in SLOTS:
        pool += [(value_class, code, pair)] * rows
    for value_class, code, pair, _ in FIXED_SCALARS.values():
        pool.remove((value_class, code, pair))
    rng.shuffle(pool)

    scalars = []
    for run, (scope, rows) in enumerate(SCALAR_RUNS):
        for offset in range(rows):
            fixed = FIXED_SCALARS.get((run, offset))
            if fixed:
                value_class, code, pair, number = fixed
            else:
                (value_class, code, pair), number = pool.pop(), None
            scalars.append({"class": value_class, "code": code, "pair": pair, "scope": scope, "number": number})
    assert not pool

    # Local field sets number 1, 2, 3 ... in registration order.
    for sub_scope in (1, 2, 3, 4):
        rows = [s for s in scalars if s["scope"] == sub_scope]
        for number, s in enumerate(rows, 1):
            assert s["number"] in (None, number)
            s["number"] = number

    shared = [s for s in scalars if s["scope"] not in (1, 2, 3, 4)]
    taken = {s["number"] for s in shared if s["number"] is not None}
    free = [n for n in range(1, SUB_SCOPE_ZERO_MAX) if n not in taken]
    unnumbered = [s for s in shared if s["number"] is None]
    numbers = sorted(rng.sample(free, len(unnumbered) - 1) + [SUB_SCOPE_ZERO_MAX])
    for s, number in zip(unnumbered, numbers):
        s["number"] = number

    enum_rows = [s for s in scalars if s["pair"] == "Enum"]
    assert len(enum_rows) == len(enumerations)
    for s, name in zip(enum_rows, enumerations):
        s["enum"] = name

    for s in scalars:
        sub_scope = s["scope"] if s["scope"] in (1, 2, 3, 4) else 0
        s["id"] = (s["class"] << 24) | (sub_scope << 16) | s["number"]
    return scalars


def build_structure_ids(rng):
    ids = [0] * sum(rows for _, rows in STRUCTURE_RUNS)
    scopes = []
    for scope, rows in STRUCTURE_RUNS:
        scopes += [scope] * rows
    holder_index = 46 + 14 + 66 + 108 + 2  # in the run of scope 0
    fixed = {i: 0x1001 + i for i in range(6)}
    fixed[holder_index] = ANY_FIELD_HOLDER
    fixed[len(ids) - 1] = LAST_STRUCTURE
    reserved = set(fixed.values()) | {SELF_CONTAINED, 0x1334}
    open_places = [i for i in range(len(ids)) if i not in fixed]
    pool = [n for n in range(0x1007, 0x1335) if n not in reserved]
    rest = sorted(rng.sample(pool, len(open_places) - 2) + [SELF_CONTAINED, 0x1334])
    for i, ident in fixed.items():
        ids[i] = ident
    for i, ident in zip(open_places, rest):
        ids[i] = ident
    return ids, scopes


def distribute(rng, counts, total, capacity):
    """Adds one at a time to random places that still have room."""
    while sum(counts) < total:
        open_places = [i for i in range(len(counts)) if counts[i] < capacity(i)]
        assert open_places, "no room left"
        counts[open_places[rng.below(len(open_places))]] += 1


def build_structures(rng, scalars):
    ids, scopes = build_structure_ids(rng)
    count = len(ids)
    by_sub_scope = {n: [s["id"] for s in scalars if s["scope"] == n] for n in (1, 2, 3, 4)}
    shared_ids = [s["id"] for s in scalars if s["scope"] not in (1, 2, 3, 4)]
    index_of = {ident: i for i, ident in enumerate(ids)}

    # Members as (identifier, is structure), before flags and maxima.
    fixed = {
        0x1001: [(i, False) for i in by_sub_scope[3]],
        0x1002: [(i, False) for i in by_sub_scope[4]],
        0x1003: [(i, False) for i in by_sub_scope[2]],
        0x1004: [(i, False) for i in by_sub_scope[1] if i != 0x0101000E],
        0x1005: [(0x0101000E, False), (0x1004, True)],
        0x1006: [(0x1001, True), (shared_ids[1], False), (0x1002, True), (shared_ids[2], False),
                 (0x1003, True), (shared_ids[3], False)],
        ANY_FIELD_HOLDER: [(0x0900027F, False)],
        LAST_STRUCTURE: [(0x03000306, False), (0x0B000308, False), (0x0800030D, False)],
    }
    total_members, total_structure_members = 1248, 310

    sizes = [0] * count
    for i in range(count):
        sizes[i] = len(fixed[ids[i]]) if ids[i] in fixed else 1
    sizes[200] = 36
    distribute(rng, sizes, total_members, lambda i: sizes[i] if (ids[i] in fixed or i == 200) else 24)

    nested = [0] * count
    for i in range(count):
        if ids[i] in fixed:
            nested[i] = sum(1 for _, is_structure in fixed[ids[i]] if is_structure)
    nested[index_of[SELF_CONTAINED]] = 1
    distribute(rng, nested, total_structure_members,
               lambda i: nested[i] if ids[i] in fixed else min(sizes[i], i + (1 if ids[i] == SELF_CONTAINED else 0)))

    deck = []

    def draw_scalar(exclude):
        for _ in range(4 * len(shared_ids)):
            if not deck:
                deck.extend(shared_ids)
                rng.shuffle(deck)
            ident = deck.pop()
            if ident not in exclude:
                return ident
            deck.insert(0, ident)
        raise AssertionError("no scalar left to draw")

    local_guests = {40: by_sub_scope[1][4], 90: by_sub_scope[2][6], 150: by_sub_scope[3][1], 230: by_sub_scope[4][2]}
    tables = {}
    for i, ident in enumerate(ids):
        if ident in fixed:
            tables[ident] = list(fixed[ident])
            continue
        members = []
        earlier = list(range(i))
        if ident == SELF_CONTAINED:
            members.append((ident, True))
        for j in rng.sample(earlier, nested[i] - len(members)):
            members.append((ids[j], True))
        chosen = set()
        if i in local_guests and len(members) < sizes[i]:
            chosen.add(local_guests[i])
            members.append((local_guests[i], False))
        while len(members) < sizes[i]:
            scalar = draw_scalar(chosen)
            chosen.add(scalar)
            members.append((scalar, False))
        rng.shuffle(members)
        tables[ident] = members

    # Flags: the fixed tables first, then 185 tables whose flag-1 members
    # lead, 23 whose do not, and the rest without.
    fixed_flag_ones = {0x1001: 1, 0x1002: 2, 0x1003: 3, 0x1004: 2, 0x1005: 1, LAST_STRUCTURE: 3}
    generated = [ident for ident in ids if ident not in fixed]
    order = list(generated)
    rng.shuffle(order)
    interleaved = [ident for ident in order if len(tables[ident]) >= 3][:23]
    leading = [ident for ident in order if ident not in interleaved][:185]
    flag_ones = dict(fixed_flag_ones)
    for ident in interleaved + leading:
        flag_ones[ident] = 1
    capped = interleaved + leading
    counts = [flag_ones[ident] for ident in capped]
    limit = lambda k: len(tables[capped[k]]) - (1 if capped[k] in interleaved else 0)
    distribute(rng, counts, 532 - sum(fixed_flag_ones.values()), limit)
    for ident, k in zip(capped, counts):
        flag_ones[ident] = k

    entries = {}
    for ident in ids:
        members = tables[ident]
        k = flag_ones.get(ident, 0)
        flags = [0] * len(members)
        if ident in interleaved:
            for p in range(1, k + 1):
                flags[p] = 1
        else:
            for p in range(k):
                flags[p] = 1
        entries[ident] = [[ident, is_structure, flags[p], 1] for p, (ident, is_structure) in enumerate(members)]
    two_holder = next(ident for ident in order if ident not in capped and len(tables[ident]) >= 2)
    entries[two_holder][-1][2] = 2

    entries[0x1005][1][3] = UNLIMITED
    for member in entries[SELF_CONTAINED]:
        if member[0] == SELF_CONTAINED:
            member[3] = 100
    others = [2] * 6 + [3] * 6 + [5] * 4 + [32] * 3 + [50] * 3 + [100] * 2 + [10000] * 2
    candidates = [m for ident in generated for m in entries[ident] if m[0] != ident]
    picked = rng.sample(candidates, 76 + len(others))
    for m in picked[:76]:
        m[3] = UNLIMITED
    for m, maximum in zip(picked[76:], others):
        m[3] = maximum

    structures = []
    for ident, scope in zip(ids, scopes):
        structures.append({"id": ident, "scope": scope, "members": entries[ident],
                           "any_field": ident == ANY_FIELD_HOLDER})
    return structures


def check(scalars, structures):
    """The counts and rules the table must meet; a failure here is a bug in
    this script, not in its output."""
    assert len(scalars) == 600 and len(structures) == 274
    ids = [s["id"] for s in scalars] + [s["id"] for s in structures]
    assert len(set(ids)) == 874
    known = set(ids)
    assert all(0x1001 <= s["id"] <= 0x1334 for s in structures)
    entries = sum(len(s["members"]) + 1 + (1 if s["any_field"] else 0) for s in structures)
    assert entries == 1523, entries
    members = [m for s in structures for m in s["members"]]
    assert len(members) == 1248
    assert sum(1 for m in members if m[1]) == 310
    assert all(m[0] in known for m in members)
    assert [sum(1 for m in members if m[2] == f) for f in (0, 1, 2)] == [715, 532, 1]
    maxima = [m[3] for m in members]
    assert maxima.count(1) == 1144 and maxima.count(UNLIMITED) == 77
    assert all(x in (2, 3, 5, 32, 50, 100, 10000) for x in maxima if x not in (1, UNLIMITED))
    with_ones = [s for s in structures if any(m[2] == 1 for m in s["members"])]
    assert len(with_ones) == 214
    leading = 0
    for s in with_ones:
        flags = [m[2] for m in s["members"]]
        k = flags.count(1)
        leading += flags[:k] == [1] * k
    assert leading == 191, leading
    sizes = [len(s["members"]) + 1 + (1 if s["any_field"] else 0) for s in structures]
    assert min(sizes) == 2 and max(sizes) == 37
    selfs = [(s["id"], m[3]) for s in structures for m in s["members"] if m[0] == s["id"]]
    assert selfs == [(SELF_CONTAINED, 100)]


PAIR_FUNCTIONS = {
    "UInt32": "UInt32", "UInt64": "UInt64", "Int32": "Int32", "Int64": "Int64", "Hex64": "Hex64",
    "UInt32Array": "UInt32Array", "UInt64Array": "UInt64Array", "UtcDateTime": "UtcDateTime",
    "LocalDateTime": "LocalDateTime", "Duration": "Duration", "Utf16": "Utf16", "Utf8": "Utf8",
    "ByteString": "ByteString", "ProtectedBytes": "ProtectedBytes", "Password": "Password",
    "IPv4": "IPv4", "IPv6": "IPv6", "Guid": "Guid",
}


def maximum_text(value):
    return "kUnlimitedOccurrences" if value == UNLIMITED else str(value)


def render(scalars, structures):
    out = []
    w = out.append
    w("// Generated by tools/dictionary/gen_field_table.py; do not edit.")
    w("// The field dictionary's descriptor rows in registration order.")
    w("#include \"dictionary/enum_formatter.h\"")
    w("#include \"dictionary/field_table.h\"")
    w("#include \"dictionary/value_formatters.h\"")
    w("")
    w("namespace KivRT {")
    w("namespace {")
    w("")
    for s in structures:
        w("constexpr CFieldMemberEntry kMembers%04X[] = {" % s["id"])
        w("    {kMemberEntryHeader, 0x%04X, 0, 0, \"\"}," % s["id"])
        for ident, _, flag, maximum in s["members"]:
            w("    {kMemberEntryMember, 0x%0*X, %d, %s, \"\"}," % (4 if ident < 0x10000 else 8, ident, flag,
                                                                 maximum_text(maximum)))
        if s["any_field"]:
            w("    {kMemberEntryAnyField, 0, 0, 0, \"AnyField\"},")
        w("};")
    w("")
    w("constexpr CFieldTableRow kRows[kFieldTableRowCount] = {")
    for s in scalars:
        if s["pair"] == "Enum":
            lines = "&FormatEnumerationLines<%s>" % s["enum"]
            text = "&FormatEnumerationText<%s>" % s["enum"]
        else:
            lines = "&Format%sLines" % PAIR_FUNCTIONS[s["pair"]]
            text = "&Format%sText" % PAIR_FUNCTIONS[s["pair"]]
        w("    {kFieldKindScalar, 0x%08X, %d, %d, %s, %s, nullptr, 0}," % (s["id"], s["code"], s["scope"], lines, text))
    for s in structures:
        count = len(s["members"]) + 1 + (1 if s["any_field"] else 0)
        w("    {kFieldKindStructure, 0x%04X, 0, %d, nullptr, nullptr, kMembers%04X, %d}," % (
            s["id"], s["scope"], s["id"], count))
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const CFieldTableRow* GetFieldTableRows() noexcept { return kRows; }")
    w("")
    w("}  // namespace KivRT")
    return "\n".join(out) + "\n"


def main(argv):
    checking = "--check" in argv
    paths = [a for a in argv if a != "--check"]
    output = paths[0] if paths else DEFAULT_OUTPUT
    rng = Prng(0x51E1DC0DE)
    scalars = build_scalars(rng, read_enumerations())
    structures = build_structures(rng, scalars)
    check(scalars, structures)
    text = render(scalars, structures)
    if checking:
        try:
            with open(output, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            sys.stderr.write("%s differs from what the generator writes; rerun it\n" % output)
            return 1
        return 0
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
