"""Makes `import lurvo` load the build under test, and the product's Python
packages and the test kit importable, for this process and, through
PYTHONPATH, for its children.  The build under test is LURVO_MODULE_DIR's
when that is set (the sanitizer build, an installed wheel's site-packages),
else this tree's build for this Python (make build: build/module-X.Y); it
is named in LURVO_MODULE_DIR either way, for the test kit
(testkit.stages) and the children.  It comes first on the path, and this
tree's import folders next (its build, python/, tests/), ahead of whatever
an environment's path file names: make mutants runs a scratch copy with
the environments of the checkout it copied, whose path files name that
checkout's folders, and those must not hide the copy's files.

This is the suite's one edit of the module path; the options, the test
folder and the markers are in pytest.ini."""
import os
import subprocess
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)


def import_folders():
    """This tree's import folders for this Python, as tools/common.sh, the
    one place that says where they are, gives them.  A sanitizer runtime
    preloaded into this process (make sanitize) is not handed to bash."""
    env = dict((k, v) for k, v in os.environ.items() if k != "LD_PRELOAD")
    out = subprocess.check_output(
        ["bash", "-c", 'source "$0" && import_folders "$1"',
         os.path.join(ROOT, "tools", "common.sh"), "%d.%d" % sys.version_info[:2]], env=env)
    return out.decode().splitlines()


FOLDERS = import_folders()
MODULE_DIR = os.path.abspath(os.environ.get("LURVO_MODULE_DIR") or FOLDERS[0])
os.environ["LURVO_MODULE_DIR"] = MODULE_DIR
paths = [MODULE_DIR] + [p for p in FOLDERS if p != MODULE_DIR]
sys.path[:0] = [p for p in paths if p not in sys.path[:1]]
os.environ["PYTHONPATH"] = os.pathsep.join(
    paths + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


# Under an emulator (tools/chroot.sh sets LURVO_EMULATOR: qemu-user for
# another architecture) the run keeps to what the architecture can change,
# the module and what it is built from.  These files test pure-Python
# tools, the same code on every architecture, which every native run
# tests; under qemu they took about half of the suite's time.
NATIVE_ONLY = {
    "test_signatures.py": "the type checker",
    "test_view.py": "the view",
    "test_camserver.py": "the camera server",
    "test_grab.py": "the grabber",
    "test_servers.py": "the real servers' packages",
    "test_run_demo.py": "the demo",
    "test_record.py": "the recorder",
}


def pytest_collection_modifyitems(config, items):
    emulator = os.environ.get("LURVO_EMULATOR")
    if not emulator:
        return
    import pytest
    for item in items:
        what = NATIVE_ONLY.get(os.path.basename(item.nodeid.split("::")[0]))
        if what:
            item.add_marker(pytest.mark.skip(
                reason="%s: pure Python, tested on every native run, not under %s"
                       % (what, emulator)))

