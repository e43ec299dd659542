"""The module's C++ files as src/sources.txt lists them, for every reader:
setup.py (what to compile, and the headers it depends on), the fuzz
targets and the route table (the files without a mark), make valgrind
(the folders of all of them).

Each row is a file, relative to src/, and at most one mark; a file
without a mark is of the kind "plain" (needs neither Python nor sockets).

    python tools/sources.py [KIND ...]   the files of those kinds (all when
                                         none is named), one a line, as
                                         paths from the project's folder

Run as a program or loaded by its path (setup.py, which must not rely on
the project's folder being importable); Python 2.7 and 3.
"""
from __future__ import print_function

import io
import os
import sys

PLAIN = "plain"
LISTING = os.path.join("src", "sources.txt")


def project_folder():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows():
    """(path from the project's folder, kind) of each listed file."""
    found = []
    with io.open(os.path.join(project_folder(), LISTING), encoding="utf-8") as listing:
        for number, line in enumerate(listing, 1):
            columns = [str(c) for c in line.split("#", 1)[0].split()]
            if not columns:
                continue
            if len(columns) > 2:
                raise ValueError("%s:%d: a file and at most one mark, not %r"
                                 % (LISTING, number, line.strip()))
            kind = columns[1] if len(columns) > 1 else PLAIN
            found.append((os.path.join("src", columns[0]), kind))
    return found


def files(*kinds):
    """The files of the given kinds, in the listing's order (all of them
    when no kind is given)."""
    return [path for path, kind in rows() if not kinds or kind in kinds]


def main(kinds):
    for path in files(*kinds):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
