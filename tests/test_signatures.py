"""What tools read from the module on Python 3: the signatures
inspect.signature gives, and the type stub, which accepts the intended use,
flags misuse and agrees with the module as it is at run time.  (The doc
strings, exact on every interpreter, are tested with the module's other
attributes.)"""
import inspect
import io
import os
import re
import subprocess
import sys
import tempfile

import pytest

import lurvo
import lurvo_grab
from lurvo_camserver import DEFAULT_HOST, DEFAULT_PATH, DEFAULT_PORT
from lurvo_grab import Grabber
from testkit import ROOT
from testkit.stages import UNDER_SANITIZER

pytestmark = pytest.mark.skipif(sys.version_info[0] < 3,
                                reason="text signatures and type stubs are Python 3's")
STUBS = os.path.join(ROOT, "python")
# What the grabber's and the recorder's stubs leave out on purpose: their
# inner modules.
GRAB_ALLOWLIST = os.path.join(ROOT, "tests", "grab_stub.allowlist")
RECORD_ALLOWLIST = os.path.join(ROOT, "tests", "record_stub.allowlist")


@pytest.mark.parametrize("obj,text", [
    (lurvo.cam, "(ip='127.0.0.1', port=5557)"),
    (lurvo.cam.get_frame, "(self, uri='/img.pgm', /)"),
    (lurvo.cam().get_frame, "(uri='/img.pgm', /)"),
])
def test_signature(obj, text):
    assert str(inspect.signature(obj)) == text


def defaults(function, names):
    parameters = inspect.signature(function).parameters
    return dict((name, parameters[name].default) for name in names if name in parameters)


# A parameter of a Python function, and the module's default it takes.
ADDRESS_PARAMETERS = {"ip": "ip", "host": "ip", "port": "port", "uri": "uri", "path": "uri"}


def test_python_defaults_are_the_modules():
    """The defaults in lurvo_camserver's one place, and every Python
    function's and command line's defaults of an address or a path, are
    those of the module's text signatures."""
    import lurvo_camserver
    import lurvo_record
    from lurvo_grab import aio
    from lurvo_record import cli as record_cli
    from lurvo_view import cli
    module = defaults(lurvo.cam, ["ip", "port"])
    module.update(defaults(lurvo.cam.get_frame, ["uri"]))
    found = {"lurvo_camserver": dict(ip=DEFAULT_HOST, port=DEFAULT_PORT, uri=DEFAULT_PATH),
             "lurvo-view": vars(cli.make_parser().parse_args([])),
             "lurvo-record": vars(record_cli.make_parser().parse_args(["-o", "x", "1.2.3.4:5"]))}
    for function in [Grabber, Grabber.request, Grabber.grab, Grabber.frames, lurvo_grab.grab_all,
                     lurvo_grab.first_ready, lurvo_grab.as_ready, aio.grab, aio.grab_all,
                     aio.Frames, lurvo_camserver.serve, lurvo_record.record,
                     lurvo_record.Recording.start]:
        taken = defaults(function, ADDRESS_PARAMETERS)
        found[function.__qualname__] = dict((ADDRESS_PARAMETERS[n], v) for n, v in taken.items())
    wrong = dict((where, values) for where, values in found.items()
                 if any(module[name] != value for name, value in values.items() if name in module))
    assert (module, wrong) == (found["lurvo_camserver"], {})


def mypy(args, env=None, **kw):
    """(status, output) of mypy run with `args`.  Under the sanitizer the
    type checker keeps the runtime (it imports the instrumented module) but
    not the leak check at its exit: a type checker's leaks say nothing of
    the module, and LeakSanitizer's tracer has crashed in that big process."""
    pytest.importorskip("mypy")
    try:
        import numpy.typing
    except ImportError:
        import numpy
        pytest.skip("the stub's arrays are numpy.typing's, which came with NumPy 1.20 "
                    "(this is %s, the newest of Python 3.6)" % numpy.__version__)
    env = dict(os.environ if env is None else env)
    if UNDER_SANITIZER:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.run([sys.executable, "-m"] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, **kw)
    return proc.returncode, proc.stdout.decode()


def check_types(source, strict=True):
    folder = tempfile.mkdtemp()
    os.symlink(os.path.join(STUBS, "lurvo-stubs", "__init__.pyi"),
               os.path.join(folder, "lurvo.pyi"))
    os.symlink(os.path.join(STUBS, "lurvo_grab-stubs"), os.path.join(folder, "lurvo_grab"))
    os.symlink(os.path.join(STUBS, "lurvo_record-stubs"), os.path.join(folder, "lurvo_record"))
    path = os.path.join(folder, "use.py")
    with open(path, "w") as f:
        f.write(source)
    return mypy(["mypy", "--no-incremental"] + ["--strict"] * strict + [path],
                env=dict(os.environ, MYPYPATH=folder), cwd=folder)


@pytest.mark.parametrize("args", [["lurvo"], ["lurvo_grab", "--allowlist", GRAB_ALLOWLIST],
                                  ["lurvo_record", "--allowlist", RECORD_ALLOWLIST]],
                         ids=["lurvo", "lurvo_grab", "lurvo_record"])
def test_stub_agrees_with_the_module_at_run_time(tmp_path, args):
    code, out = mypy(["mypy.stubtest"] + args, cwd=str(tmp_path))
    assert code == 0, out


def test_intended_use_type_checks():
    code, out = check_types(
        "import lurvo\n"
        "import numpy as np\n"
        "import numpy.typing as npt\n"
        "cam = lurvo.cam('127.0.0.1', 5557)\n"
        "frame: npt.NDArray[np.uint16] = cam.get_frame('/img.pgm')\n"
        "other = lurvo.cam(ip='10.0.0.1', port=1).get_frame()\n"
        "version: str = lurvo.__version__\n"
        "import lurvo_grab\n"
        "from lurvo_grab import aio\n"
        "with lurvo_grab.Grabber('127.0.0.1', 5557, timeout=2.0) as grabber:\n"
        "    grabbed: npt.NDArray[np.uint16] = grabber.grab('/img.pgm', view=True)\n"
        "    for answer in grabber.frames(latest=True, on_error='yield'):\n"
        "        print(answer, grabber.pid)\n"
        "    for frame in grabber.frames(latest=True):\n"       # the README's loop
        "        print(frame.shape)\n"
        "    for frame in grabber.frames('/img.pgm', True, False, 'raise'):\n"
        "        print(frame.shape)\n"
        "    outcomes = lurvo_grab.grab_all([grabber], '/img.pgm')\n"
        "    index, first = lurvo_grab.first_ready([grabber])\n"
        "async def main(g: lurvo_grab.Grabber) -> None:\n"
        "    frame = await aio.grab(g)\n"
        "    async for f in aio.frames(g):\n"
        "        print(f.shape)\n"
        "    async with aio.frames(g, on_error='yield') as stream:\n"
        "        async for answer in stream:\n"
        "            print(answer)\n"
        "import lurvo_record\n"
        "from typing import Optional\n"
        "def record_mine(g: lurvo_grab.Grabber) -> int:\n"
        "    counts = lurvo_record.record([g], 'run1', seconds=10.0, rate=20)\n"
        "    with lurvo_record.Recording.start([g], 'run2', frames=5) as recording:\n"
        "        now: lurvo_record.Counts = recording.counts[0]\n"
        "        recording.stop()\n"
        "    for camera in lurvo_record.read('run1'):\n"
        "        last: npt.NDArray[np.uint16] = camera.frames[-1]\n"
        "        tick: Optional[int] = camera.rows[-1].tick\n"
        "    return counts[0].frames + now.bytes\n"
        # The packages typed inline, as installed (py.typed).
        "import lurvo_camserver\n"
        "import lurvo_view.cli\n"
        "def serve_mine() -> int:\n"
        "    def grab() -> bytes:\n"
        "        return lurvo_camserver.pgm_bytes(np.zeros((2, 2), np.uint8), 255)\n"
        "    return lurvo_camserver.serve(grab, port=lurvo_camserver.DEFAULT_PORT)\n"
        "def view_mine() -> int:\n"
        "    return lurvo_view.cli.main(['--port', '5557'])\n")
    assert code == 0, out


def test_the_readmes_examples_type_check():
    """As a user's checker sees them, in its default mode: the examples are
    a user's untyped code."""
    with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)
    assert len(blocks) >= 3
    code, out = check_types("".join(blocks), strict=False)
    assert code == 0, out


MISUSES = [
    "lurvo.cam(port='5557')",
    "lurvo.cam('127.0.0.1', 5557).get_frame(uri='/img.pgm')",
    "lurvo.cam(host='127.0.0.1')",
    "x: str = lurvo.cam().get_frame()",
    "lurvo_grab.Grabber('127.0.0.1', '5557')",
    "lurvo_grab.Grabber().grab(uri=5)",
    "n: str = lurvo_grab.Grabber().frames().dropped",
    # A failed grab comes in a frame's place with on_error="yield" only.
    "[a.shape for a in lurvo_grab.Grabber().frames(on_error='yield')]",
    "lurvo_grab.Grabber().frames(on_error='ignore')",
    "lurvo_camserver.serve(lambda: 5)",
    "n: str = lurvo_view.cli.main()",
    "lurvo_record.record(lurvo_grab.Grabber(), 'run', seconds=1)",      # a list of grabbers
    "lurvo_record.Recording([lurvo_grab.Grabber()], 'run', seconds=1)",  # start() makes one
    "lurvo_record.record([lurvo_grab.Grabber()], 'run', seconds='1')",
    "n: int = lurvo_record.read('run')[0].frames",
]


@pytest.fixture(scope="module")
def misuse_report():
    """(status, output, line of each misuse, lines with an error) of one
    type check of every misuse, each in a function of its own: one run of
    mypy, whose start takes most of its time, for all of them."""
    source = ("import lurvo\nimport lurvo_camserver\nimport lurvo_grab\nimport lurvo_record\n"
              "import lurvo_view.cli\n")
    lines = {}
    for i, misuse in enumerate(MISUSES):
        source += "def case_%d() -> None:\n" % i
        lines[misuse] = source.count("\n") + 1
        source += "    %s\n" % misuse
    code, out = check_types(source)
    flagged = set(int(n) for n in re.findall(r"use\.py:(\d+): error:", out))
    return code, out, lines, flagged


@pytest.mark.parametrize("line", MISUSES)
def test_misuse_is_flagged(misuse_report, line):
    code, out, lines, flagged = misuse_report
    assert code == 1 and lines[line] in flagged, out
