#!/usr/bin/env python3
"""Writes the field dictionary's descriptor table from its rows in
tools/dictionary/field_rows.txt, one line per row:

    dictionary/field_table.generated.cpp        the rows and member tables
    dictionary/field_table_totals.generated.h   kFieldTableRowCount and the
                                                totals the tests compare the
                                                registered dictionary with

Every row is a line of its own and nothing is drawn from a sequence shared
with other rows, so adding or removing a row changes that row's lines of the
output and the totals, nothing else. The rules every table must meet are
checked here; a broken one names the row.

    gen_field_table.py [--check]

--check compares instead of writing and exits 1 on any difference.
"""

import os
import re
import sys
from collections import Counter

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ROWS = os.path.join(ROOT, "tools", "dictionary", "field_rows.txt")
ENUM_HEADER = os.path.join(ROOT, "dictionary", "field_enumerations.h")
TABLE = os.path.join(ROOT, "dictionary", "field_table.generated.cpp")
TOTALS = os.path.join(ROOT, "dictionary", "field_table_totals.generated.h")

UNLIMITED = 0xFFFFFFFF
SCALAR, STRUCTURE = 1, 2
FIRST_STRUCTURE, LAST_STRUCTURE = 0x1001, 0x1334
LOCAL_SUB_SCOPES = (1, 2, 3, 4)  # a scope of its own, numbered from 1
OTHER_MAXIMA = (2, 3, 5, 32, 50, 100, 10000)

# The formatter pairs each value class may use (an enumeration pair fits
# class 1 only).
PAIRS_OF_CLASS = {
    1: {"UInt32", "IPv4", "Enum"}, 2: {"UInt64", "Hex64"}, 3: {"Utf16"},
    4: {"UtcDateTime", "LocalDateTime", "Duration"}, 5: {"UInt32Array"}, 6: {"UInt64Array"},
    8: {"Password"}, 9: {"ByteString", "IPv6"}, 10: {"ProtectedBytes"}, 11: {"Int32"},
    12: {"Int64"}, 13: {"Guid"}, 14: {"Utf8"},
}


class RowError(Exception):
    pass


def read_enumerations():
    with open(ENUM_HEADER, encoding="utf-8") as f:
        return re.findall(r'"enum ([A-Za-z_][A-Za-z0-9_:]*)"', f.read())


def parse_identifier(text, line):
    try:
        return int(text, 16) if text.lower().startswith("0x") else int(text)
    except ValueError:
        raise RowError("line %d: %r is no identifier" % (line, text))


def parse_member(text, line):
    """IDENTIFIER[/FLAG][*MAXIMUM] -> [identifier, flag, maximum]."""
    m = re.fullmatch(r"(0x[0-9A-Fa-f]+)(?:/(\d+))?(?:\*(many|\d+))?", text)
    if not m:
        raise RowError("line %d: %r is no member" % (line, text))
    maximum = 1 if m.group(3) is None else UNLIMITED if m.group(3) == "many" else int(m.group(3))
    return [int(m.group(1), 16), int(m.group(2) or 0), maximum]


def read_rows(path):
    scalars, structures = [], []
    kind = scope = None
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            words = text.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] in ("scalars", "structures") and len(words) == 2:
                kind = SCALAR if words[0] == "scalars" else STRUCTURE
                scope = int(words[1])
                if kind == SCALAR and structures:
                    raise RowError("line %d: every scalar field registers before the structures" % number)
                continue
            if kind is None:
                raise RowError("line %d: a row before its run's 'scalars' or 'structures' line" % number)
            ident = parse_identifier(words[0], number)
            if kind == SCALAR:
                if len(words) == 3:
                    pair, enum = words[2], None
                elif len(words) == 4 and words[2] == "enum":
                    pair, enum = "Enum", words[3]
                else:
                    raise RowError("line %d: a scalar field is IDENTIFIER TYPE-CODE PAIR" % number)
                scalars.append({"id": ident, "code": int(words[1]), "pair": pair, "enum": enum,
                                "scope": scope, "line": number})
            else:
                members = [parse_member(w, number) for w in words[1:] if w != "AnyField"]
                structures.append({"id": ident, "scope": scope, "members": members,
                                   "any_field": "AnyField" in words[1:], "line": number})
    return scalars, structures


def check(scalars, structures, enumerations):
    """The rules of every table: identifiers, pairs, numbering, members."""
    def fail(row, message):
        raise RowError("line %d (0x%X): %s" % (row["line"], row["id"], message))

    seen = set()
    for row in scalars + structures:
        if row["id"] in seen:
            fail(row, "identifier registered twice")
        seen.add(row["id"])
    known_enums = set(enumerations)
    used_enums = set()
    next_local = {n: 1 for n in LOCAL_SUB_SCOPES}
    for s in scalars:
        value_class, sub_scope, number = s["id"] >> 24, (s["id"] >> 16) & 0xFF, s["id"] & 0xFFFF
        if s["pair"] not in PAIRS_OF_CLASS.get(value_class, ()):
            fail(s, "pair %s does not fit value class %d" % (s["pair"], value_class))
        if sub_scope != (s["scope"] if s["scope"] in LOCAL_SUB_SCOPES else 0):
            fail(s, "sub-scope %d does not fit scope %d" % (sub_scope, s["scope"]))
        if sub_scope in LOCAL_SUB_SCOPES:
            if number != next_local[sub_scope]:
                fail(s, "sub-scope %d numbers its fields 1, 2, 3 ... in order" % sub_scope)
            next_local[sub_scope] += 1
        if s["enum"] is not None:
            if s["enum"] not in known_enums:
                fail(s, "no enumeration type %s in %s" % (s["enum"], os.path.basename(ENUM_HEADER)))
            if s["enum"] in used_enums:
                fail(s, "enumeration type %s used twice" % s["enum"])
            used_enums.add(s["enum"])
    for t in structures:
        if not FIRST_STRUCTURE <= t["id"] <= LAST_STRUCTURE:
            fail(t, "a structure's identifier lies in 0x%04X to 0x%04X" % (FIRST_STRUCTURE, LAST_STRUCTURE))
        if not t["members"]:
            fail(t, "a structure has members")
        for ident, flag, maximum in t["members"]:
            if ident not in seen:
                fail(t, "member 0x%X is no registered row" % ident)
            if flag not in (0, 1, 2):
                fail(t, "member flag %d" % flag)
            if maximum not in (1, UNLIMITED) + OTHER_MAXIMA:
                fail(t, "maximum %d" % maximum)


def totals(scalars, structures):
    """What the tests compare the registered dictionary with."""
    shared = [s for s in scalars if (s["id"] >> 16) & 0xFF == 0]
    classes_of_number = {}
    for s in shared:
        classes_of_number.setdefault(s["id"] & 0xFFFF, set()).add(s["id"] >> 24)
    runs = []
    for kind, rows in ((SCALAR, scalars), (STRUCTURE, structures)):
        for row in rows:
            if runs and runs[-1][0] == kind and runs[-1][1] == row["scope"]:
                runs[-1][2] += 1
            else:
                runs.append([kind, row["scope"], 1])
    members = [m for t in structures for m in t["members"]]
    structure_ids = {t["id"] for t in structures}
    sizes = [len(t["members"]) + 1 + (1 if t["any_field"] else 0) for t in structures]
    with_ones = leading = 0
    for t in structures:
        flags = [m[1] for m in t["members"]]
        ones = flags.count(1)
        if ones:
            with_ones += 1
            leading += flags[:ones] == [1] * ones
    maxima = Counter(m[2] if m[2] in (1, UNLIMITED) else 0 for m in members)
    return {
        "rows": len(scalars) + len(structures),
        "scalars": len(scalars),
        "structures": len(structures),
        "classes": sorted(Counter(s["id"] >> 24 for s in scalars).items()),
        "pairs": sorted(Counter((s["id"] >> 24, s["code"], s["pair"]) for s in scalars).items()),
        "enumerations": sum(1 for s in scalars if s["enum"]),
        "scalar_scopes": sorted(Counter(s["scope"] for s in scalars).items()),
        "structure_scopes": sorted(Counter(t["scope"] for t in structures).items()),
        "local_sizes": sorted(Counter((s["id"] >> 16) & 0xFF for s in scalars
                                      if (s["id"] >> 16) & 0xFF in LOCAL_SUB_SCOPES).items()),
        "shared_numbers": len(classes_of_number),
        "largest_shared_number": max(classes_of_number) if classes_of_number else 0,
        "numbers_in_two_classes": sorted(n for n, c in classes_of_number.items() if len(c) > 1),
        "runs": runs,
        "entries": sum(sizes),
        "smallest_table": min(sizes),
        "largest_table": max(sizes),
        "members": len(members),
        "any_fields": sum(1 for t in structures if t["any_field"]),
        "scalar_members": sum(1 for m in members if m[0] not in structure_ids),
        "structure_members": sum(1 for m in members if m[0] in structure_ids),
        "flags": sorted(Counter(m[1] for m in members).items()),
        "maxima": sorted(maxima.items()),
        "tables_with_flag_one": with_ones,
        "tables_with_flag_one_first": leading,
        "self_contained": [t["id"] for t in structures if any(m[0] == t["id"] for m in t["members"])],
        "any_field_holders": [t["id"] for t in structures if t["any_field"]],
    }


def maximum_text(value):
    return "kUnlimitedOccurrences" if value == UNLIMITED else str(value)


def render_table(scalars, structures):
    out = []
    w = out.append
    w("// Generated by tools/dictionary/gen_field_table.py from tools/dictionary/field_rows.txt; do not edit.")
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
        for ident, flag, maximum in s["members"]:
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
            lines = "&Format%sLines" % s["pair"]
            text = "&Format%sText" % s["pair"]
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


def render_totals(t):
    def pairs(items, fmt="{%d, %d}"):
        return ", ".join(fmt % item for item in items)

    out = []
    w = out.append
    w("// Generated by tools/dictionary/gen_field_table.py from tools/dictionary/field_rows.txt; do not edit.")
    w("// How many rows the descriptor table has, and the totals of its columns")
    w("// that the tests compare the registered dictionary with.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace KivRT {")
    w("")
    w("constexpr std::uint32_t kFieldTableRowCount = %d;" % t["rows"])
    w("")
    w("namespace FieldTableTotals {")
    w("")
    w("struct CCount {")
    w("  std::uint32_t m_key;")
    w("  std::uint32_t m_rows;")
    w("};")
    w("struct CPairCount {")
    w("  std::uint32_t m_valueClass;")
    w("  std::uint32_t m_typeCode;")
    w("  const char* m_pair;  // the formatter pair; \"Enum\" for an enumeration's")
    w("  std::uint32_t m_rows;")
    w("};")
    w("struct CRun {")
    w("  std::uint32_t m_kind;")
    w("  std::uint32_t m_scope;")
    w("  std::uint32_t m_rows;")
    w("};")
    w("")
    w("constexpr std::uint32_t kScalars = %d;" % t["scalars"])
    w("constexpr std::uint32_t kStructures = %d;" % t["structures"])
    w("constexpr std::uint32_t kEnumerationRows = %d;" % t["enumerations"])
    w("// Scalar rows by value class, by value class, type code and pair, and by scope.")
    w("constexpr CCount kValueClasses[] = {%s};" % pairs(t["classes"]))
    w("constexpr CPairCount kPairs[] = {")
    for (value_class, code, pair), rows in t["pairs"]:
        w("    {%d, %d, \"%s\", %d}," % (value_class, code, pair, rows))
    w("};")
    w("constexpr CCount kScalarScopes[] = {%s};" % pairs(t["scalar_scopes"]))
    w("constexpr CCount kStructureScopes[] = {%s};" % pairs(t["structure_scopes"]))
    w("// Fields in each sub-scope numbered from 1; the numbers of sub-scope 0.")
    w("constexpr CCount kLocalSubScopes[] = {%s};" % pairs(t["local_sizes"]))
    w("constexpr std::uint32_t kSharedNumbers = %d;" % t["shared_numbers"])
    w("constexpr std::uint32_t kLargestSharedNumber = %d;" % t["largest_shared_number"])
    w("constexpr std::uint32_t kNumbersInTwoClasses[] = {%s};" % ", ".join(str(n) for n in t["numbers_in_two_classes"]))
    w("constexpr CRun kRuns[] = {")
    for kind, scope, rows in t["runs"]:
        w("    {%d, %d, %d}," % (kind, scope, rows))
    w("};")
    w("// Member tables: entries of all tables (headers, members, any-field")
    w("// entries) and of the smallest and largest one.")
    w("constexpr std::uint32_t kEntries = %d;" % t["entries"])
    w("constexpr std::uint32_t kSmallestTable = %d;" % t["smallest_table"])
    w("constexpr std::uint32_t kLargestTable = %d;" % t["largest_table"])
    w("constexpr std::uint32_t kMembers = %d;" % t["members"])
    w("constexpr std::uint32_t kAnyFieldEntries = %d;" % t["any_fields"])
    w("constexpr std::uint32_t kScalarMembers = %d;" % t["scalar_members"])
    w("constexpr std::uint32_t kStructureMembers = %d;" % t["structure_members"])
    w("constexpr CCount kMemberFlags[] = {%s};" % pairs(t["flags"]))
    w("// Members by maximum: 1, unlimited, and every other maximum under key 0.")
    w("constexpr CCount kMaxima[] = {%s};" % ", ".join(
        "{%s, %d}" % ("0xFFFFFFFFu" if k == UNLIMITED else str(k), n) for k, n in t["maxima"]))
    w("constexpr std::uint32_t kTablesWithFlagOne = %d;" % t["tables_with_flag_one"])
    w("constexpr std::uint32_t kTablesWithFlagOneFirst = %d;" % t["tables_with_flag_one_first"])
    w("constexpr std::uint32_t kSelfContained[] = {%s};" % ", ".join("0x%04X" % i for i in t["self_contained"]))
    w("constexpr std::uint32_t kAnyFieldHolders[] = {%s};" % ", ".join("0x%04X" % i for i in t["any_field_holders"]))
    w("")
    w("}  // namespace FieldTableTotals")
    w("}  // namespace KivRT")
    return "\n".join(out) + "\n"


def main(argv):
    checking = "--check" in argv
    try:
        scalars, structures = read_rows(ROWS)
        check(scalars, structures, read_enumerations())
    except RowError as error:
        sys.stderr.write("%s: %s\n" % (os.path.relpath(ROWS, ROOT), error))
        return 2
    outputs = {TABLE: render_table(scalars, structures), TOTALS: render_totals(totals(scalars, structures))}
    status = 0
    for path, text in outputs.items():
        if checking:
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    current = f.read()
            except OSError:
                current = None
            if current != text:
                sys.stderr.write("%s differs from what the generator writes; rerun it\n" % os.path.relpath(path, ROOT))
                status = 1
        else:
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
