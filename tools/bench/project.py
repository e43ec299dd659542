"""Where the benchmarks find the project's files.  The module, the
product's Python packages and the test kit they import from the
interpreter's path, as do the Python children they start (camera servers,
the link lab's client, the peak-memory probes): the bench environment, in
the cache, gets the project's import folders as PYTHONPATH from
tools/bench/run.sh; the project's own environments (make bench-grab,
bench-view, bench-camserver) name them in their path file.

    ROOT      the project's folder
    BUILD     where the Makefile builds the bench's C++ programs
    built()   the path of one of them, refused when missing or stale"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
SOURCES = os.path.join(ROOT, "tools", "bench")


def built(name, source):
    """build/`name`, made by the Makefile from tools/bench/`source`
    (make bench builds every one); exits with what to run when it is
    missing or older than its source."""
    path = os.path.join(BUILD, name)
    src = os.path.join(SOURCES, source)
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(src):
        raise SystemExit("build/%s is missing or older than tools/bench/%s: "
                         "run make build/%s (make bench builds it)" % (name, source, name))
    return path
