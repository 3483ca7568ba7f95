#!/usr/bin/env python3
"""Holds every #include of the tree against the README's Layout table.

Each row of the table names its folders (first column) and the folders they
may include (third column): folders in backticks ("`config`" stands for
"`rozoriz/manager/config`", "`core/*`" for every folder below core/), a
remark in parentheses, "nothing", or "anything". A file belongs to the row of
the longest folder that holds it, and may include its own row's folders and
the folders its row allows. Test code (tests, fuzz targets, benchmarks and
the test support in `testing` folders and `*_testing.*` files) may also
include test support, tools/, any core/ folder and any library of
rozoriz/manager (a test wires its code to real neighbours); product code never
includes test support, and only tools/ includes tools/.

An include listed in scripts/layout-exceptions.txt ("file include" a line) is
tolerated for now; the list is temporary and is meant to become empty.

  python3 scripts/layout-check.py            # exit 1 and one line a fault
  python3 scripts/layout-check.py --matrix   # the folder-to-folder includes
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCE_DIRS = ("core", "rozoriz", "tools", "bench")
SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
MANAGER = "rozoriz/manager/"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TICKED = re.compile(r"`([^`]+)`")


class Row:
    def __init__(self, folders, allowed, anything, line):
        self.folders = folders    # folders of the row, without a final slash
        self.allowed = allowed    # folders or "prefix/*" patterns
        self.anything = anything  # may include any folder
        self.line = line

    def name(self):
        return self.folders[0]


def fail_table(line, why):
    sys.exit("README.md:%d: Layout table: %s" % (line, why))


def read_table(readme, strict=True):
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        start = lines.index("## Layout")
    except ValueError:
        sys.exit("README.md: no '## Layout' section")
    rows = []
    header_seen = False
    for number, text in enumerate(lines[start + 1:], start + 2):
        if text.startswith("## "):
            break
        if not text.startswith("|"):
            if header_seen and rows:
                break
            continue
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if not header_seen:
            if len(cells) < 3 or cells[0] != "folder" or cells[2] != "may depend on":
                fail_table(number, "the columns must be: folder | what it holds | may depend on")
            header_seen = True
            continue
        if set(cells[0]) <= set("-: "):
            continue
        folders = [f.rstrip("/") for f in TICKED.findall(cells[0])]
        if not folders:
            fail_table(number, "a row without a folder in backticks")
        allowed_text = cells[2] if len(cells) > 2 else ""
        anything = allowed_text.startswith("anything")
        allowed = []
        if not anything and allowed_text not in ("", "nothing"):
            rest = re.sub(r"\([^)]*\)", "", TICKED.sub("", allowed_text)).replace(",", "").strip()
            if rest and strict:
                fail_table(number, "'may depend on' must list folders in backticks, 'nothing' or 'anything' "
                           "(found %r)" % rest)
            allowed = [a.rstrip("/") for a in TICKED.findall(re.sub(r"\([^)]*\)", "", allowed_text))]
            allowed = [a if "/" in a else MANAGER + a for a in allowed]
        rows.append(Row(folders, allowed, anything, number))
    if not rows:
        sys.exit("README.md: the Layout table has no rows")
    known = [f for row in rows for f in row.folders]
    for row in rows:
        for a in row.allowed:
            prefix = a[:-1] if a.endswith("/*") else a + "/"
            if not any(f == a or f.startswith(prefix) for f in known):
                fail_table(row.line, "%s may depend on %s, which no row names" % (row.name(), a))
    return rows


def row_of(path, rows):
    best, length = None, -1
    for row in rows:
        for folder in row.folders:
            if (path == folder or path.startswith(folder + "/")) and len(folder) > length:
                best, length = row, len(folder)
    return best


def matches(pattern, folder_of_target):
    if pattern.endswith("/*"):
        return folder_of_target.startswith(pattern[:-1])
    return folder_of_target == pattern


def is_test_support(path):
    parts = path.split("/")
    return "testing" in parts[:-1] or re.search(r"(^|_)(testing|test_util)[_.]", parts[-1]) is not None


def is_test_code(path):
    name = os.path.basename(path)
    return (path.startswith("bench/") or is_test_support(path) or
            re.search(r"_(test|fuzz|bench)\.(cc|cpp|c)$", name) is not None)


def sources():
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), ROOT).replace(os.sep, "/")


def resolve(including, written):
    for candidate in (written, os.path.join(os.path.dirname(including), written)):
        path = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def read_exceptions(path):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.split("#", 1)[0].strip()
            if not text:
                continue
            parts = text.split()
            if len(parts) != 2:
                sys.exit("%s:%d: want 'file include'" % (os.path.relpath(path, ROOT), number))
            out[(parts[0], parts[1])] = number
    return out


def main(argv):
    rows = read_table(os.path.join(ROOT, "README.md"), strict="--matrix" not in argv)
    exceptions = read_exceptions(os.path.join(ROOT, "scripts", "layout-exceptions.txt"))
    faults, used, matrix = [], set(), {}
    for path in sources():
        row = row_of(path, rows)
        if row is None:
            faults.append("%s: no row of the Layout table holds this file" % path)
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        test_code = is_test_code(path)
        for written in INCLUDE.findall(text):
            target = resolve(path, written)
            if target is None:
                continue  # a system or package header
            target_row = row_of(target, rows)
            if target_row is None:
                faults.append("%s: includes %s, which no row of the Layout table holds" % (path, written))
                continue
            target_folder = os.path.dirname(target)
            matrix.setdefault(row.name(), set()).add(target_row.name())
            why = None
            if target_row is row or row.anything:
                pass
            elif test_code and (is_test_support(target) or
                                target.startswith(("tools/", "core/", "rozoriz/manager/"))):
                pass
            elif is_test_support(target):
                why = "product code includes test support"
            elif target.startswith("tools/") and not path.startswith("tools/"):
                why = "only tools include tools/"
            elif not any(matches(a, target_folder) or matches(a, target_row.name()) for a in row.allowed):
                why = "its row (%s, README.md:%d) does not allow %s" % (row.name(), row.line, target_row.name())
            if why is None:
                continue
            if (path, written) in exceptions:
                used.add((path, written))
                continue
            faults.append("%s: includes %s: %s" % (path, written, why))
    if "--matrix" in argv:
        for name in sorted(matrix):
            print("%s -> %s" % (name, ", ".join(sorted(matrix[name] - {name}))))
        return 0
    for key in sorted(set(exceptions) - used, key=lambda k: exceptions[k]):
        print("scripts/layout-exceptions.txt:%d: no longer needed (remove it): %s %s" %
              (exceptions[key], key[0], key[1]), file=sys.stderr)
    for fault in faults:
        print(fault)
    if faults:
        print("layout check: %d include(s) the Layout table does not allow" % len(faults), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
