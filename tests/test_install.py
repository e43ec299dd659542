"""pip install . from the checkout, as the README offers it: Python 2.7's
pip copies the whole tree first, so the tree must hold no device node and
no mount (the chroots, which have both, live in the cache outside it), and
the installed module and packages import from elsewhere, and from the top
of the checkout too, where nothing a build left may come first.  make ci
runs this again at its end, in the checkout that every other step has
used."""
import glob
import os
import stat
import subprocess
import sys

import pytest

from testkit import ROOT
from testkit.processes import plain_env
from test_packaging import tracked_files

PACKAGES = ("lurvo_camserver", "lurvo_grab", "lurvo_view", "lurvo_record", "lurvo-stubs",
            "lurvo_grab-stubs", "lurvo_record-stubs")
# The commands, each with the start of its usage line, which needs no screen
# and no camera.
COMMANDS = [("lurvo-view", "usage: lurvo-view [-h] [--ip IP] [--port PORT]"),
            ("lurvo-record", "usage: lurvo-record [-h] -o FOLDER [--seconds SECONDS]")]


def special_files():
    """Device nodes, sockets and pipes anywhere under the checkout."""
    found = []
    for folder, dirs, files in os.walk(ROOT):
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)):
                found.append(path)
    return found


def mounts_inside():
    with open("/proc/mounts") as f:
        return [line.split()[1] for line in f
                if line.split()[1].startswith(os.path.realpath(ROOT) + os.sep)]


def test_pip_install_from_the_checkout(tmpdir):
    if tracked_files() is None:
        pytest.skip("no checkout of its own")
    assert special_files() == [] and mounts_inside() == []
    # A Python started at the top has that folder first on its path, and
    # would load a module built there whatever its series (make build
    # builds into build/module-X.Y and removes what older ones left).
    assert glob.glob(os.path.join(ROOT, "lurvo*.so")) == []
    target = str(tmpdir.join("site"))
    # Built in isolation, with the build requirements of pyproject.toml,
    # as a user's pip builds it.
    subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                           "--disable-pip-version-check",
                           "--target", target, ROOT], env=plain_env(), cwd=str(tmpdir))
    installed = set(os.listdir(target))
    assert any(name.startswith("lurvo.") and name.endswith(".so") for name in installed)
    assert set(PACKAGES) <= installed
    code = ("import lurvo, lurvo_camserver, lurvo_view.window; "
            "print(lurvo.__file__); print(lurvo_camserver.__file__); "
            "print(lurvo_view.window.__file__)")
    env = plain_env(PYTHONPATH=target)
    for folder in (str(tmpdir), ROOT):
        out = subprocess.check_output([sys.executable, "-c", code], env=env, cwd=folder)
        assert [line.startswith(target) for line in out.decode().splitlines()] == [True] * 3, (
            folder, out)
    for command, usage in COMMANDS:
        out = subprocess.check_output([os.path.join(target, "bin", command), "--help"],
                                      env=env, cwd=str(tmpdir))
        assert out.decode().startswith(usage)
