#!/usr/bin/env python3
"""Checks the README's table of result codes and the Python package's names
against the header's list, as the error_names program prints it.

    check_code_tables.py ERROR_NAMES_PROGRAM SOURCE_DIR

Every code of the header must have its row in the README with the header's
name and meaning (backticks aside), and no row may name a code the header
lacks; the package's ERROR_* numbers, Windows Sockets names and its table
of names and meanings (CODES) must be the header's. A code added to the header alone fails here.
"""

import re
import subprocess
import sys
from pathlib import Path


def header_rows(program):
    out = subprocess.run([program, "--table"], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        kind, value, name, meaning = line.split("\t")
        rows.append((kind, value, name, meaning))
    return rows


def readme_rows(readme):
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n## Result codes\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        if not line.startswith("| ") or line.startswith("| Value") or set(line) <= set("|- "):
            continue
        cells = [c.strip().replace("`", "") for c in line.strip("|").split(" | ")]
        value, name, meaning = cells[0], cells[1].replace(" ", ""), cells[2]
        if value in rows:
            raise SystemExit(f"README: two rows for {value}")
        rows[value] = (name, meaning)
    return rows


def main():
    program, source = sys.argv[1], Path(sys.argv[2])
    rows = header_rows(program)
    problems = []

    readme = readme_rows(source / "README.md")
    wanted = {}
    for kind, value, name, meaning in rows:
        if kind == "range":
            _, first, last = value.split()
            value = f"{first} – {last}"
        wanted[value] = (name.replace(" ", ""), meaning)
    for value, (name, meaning) in wanted.items():
        if value not in readme:
            problems.append(f"README: no row for {value} {name}")
        elif readme[value] != (name, meaning):
            problems.append(f"README: the row for {value} says {readme[value]}, the header {(name, meaning)}")
    for value in readme.keys() - wanted.keys():
        problems.append(f"README: the row for {value} names no code of the header")

    sys.path.insert(0, str(source / "python" / "src"))
    from qelclient import _errors

    header_numbers = {}
    for kind, value, name, _ in rows:
        if kind == "code":
            header_numbers[name[len("QELC_"):]] = int(value, 0)
        elif kind == "range":
            base, first, last = (int(v, 0) for v in value.split())
            header_numbers.update(ERROR_SERVER_BASE=base, ERROR_SERVER_FIRST=first, ERROR_SERVER_LAST=last)
    ours = {n: getattr(_errors, n) for n in dir(_errors) if re.fullmatch(r"ERROR_[A-Z_]+", n)}
    theirs = {n: v for n, v in header_numbers.items() if n.startswith("ERROR_")}
    if ours != theirs:
        problems.append(f"python: ERROR_* numbers {sorted(ours.items())} differ from the header's {sorted(theirs.items())}")
    for name, value in header_numbers.items():
        if name.startswith("WSA") and _errors.WINSOCK_NAMES.get(value) != name:
            problems.append(f"python: WINSOCK_NAMES[{value}] is {_errors.WINSOCK_NAMES.get(value)!r}, the header's {name!r}")
    # The names and meanings that the package's messages give.
    codes = {int(value, 0): (name, meaning) for kind, value, name, meaning in rows if kind == "code"}
    for value in codes.keys() | _errors.CODES.keys():
        if _errors.CODES.get(value) != codes.get(value):
            problems.append(f"python: CODES[{value}] is {_errors.CODES.get(value)!r}, the header's {codes.get(value)!r}")
    for kind, _, _, meaning in rows:
        ours = {"none": _errors.NO_CODE_MEANING, "range": _errors.SERVER_MEANING}.get(kind, meaning)
        if ours != meaning:
            problems.append(f"python: the {kind} row's meaning is {ours!r}, the header's {meaning!r}")

    for p in problems:
        print(p)
    print(f"{len(rows)} header rows compared with the README and the Python package:",
          "differences" if problems else "they agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
