"""lurvo_record's file layer: frames read back as written by read() and by
other TIFF readers, the file change at the size limit, failed grabs' rows,
and a writer killed before or during any of its writes, stopped by a
file-size limit or refused a folder, which leaves files that every reader
opens with every frame that has an `ok` row.  The writers that die run in
child processes: this file is their program too (at its end)."""
import errno
import glob
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

from testkit.processes import HOST, Server, end, eventually, run_cli, wait_exit
from testkit.scripted_server import closed_port

from lurvo_camserver.frames import Pattern
from lurvo_grab import Grabber
from lurvo_grab.grabber import free_slots
from lurvo_record import (CameraWriter, Recording, ignore_file_size_signal, layout, read,
                          record, write_description)
from lurvo_record.rows import LATE, MISSED
from lurvo_record.tiff import HEADER_SIZE, IFD_SIZE, page_size, page_table

PY3 = sys.version_info[0] >= 3
CHILD = [sys.executable, "-c",
         "import sys, test_record; getattr(test_record, sys.argv[1])(*sys.argv[2:])"]
SHAPES = [(1, 1), (1024, 1280), (3, 5), (480, 640), (2, 1), (1, 7), (100, 3), (1024, 1280)]
SMALL = [(2, 3), (3, 3), (4, 3)]


def frame_for(grab, shapes=SMALL):
    shape = shapes[grab % len(shapes)]
    return np.random.RandomState(grab).randint(0, 1 << 16, shape).astype(np.uint16)


def other_reader(module):
    if not PY3:
        pytest.skip("%s: a test dependency on Python 3 only (tools/requirements/py3.txt)" % module)
    # An installed wheel's suite under its oldest NumPy has neither
    # (tools/wheel.sh): a plain skip, as for the type checker.
    return pytest.importorskip(module)


def tif_files(folder):
    return sorted(glob.glob(os.path.join(folder, "*.tif")))       # not the hidden ones


def by_read(folder):
    frames = read(folder)[0].frames
    assert not any(f.flags.writeable or f.flags.owndata for f in frames)    # mapped, read-only
    assert np.array_equal(frames[-1], frames[len(frames) - 1])
    return list(frames)


def tifffile_pages(path):
    with other_reader("tifffile").TiffFile(path) as tiff:
        return [page.asarray() for page in tiff.pages]


def by_tifffile(folder):
    paths = tif_files(os.path.join(folder, "cam0"))
    return [page for path in paths for page in tifffile_pages(path)]


def by_pillow(folder):
    frames = []
    for path in tif_files(os.path.join(folder, "cam0")):
        with other_reader("PIL.Image").open(path) as image:
            for page in range(image.n_frames):
                image.seek(page)
                frames.append(np.array(image))
                assert image.mode == {"little": "I;16", "big": "I;16B"}[sys.byteorder]
    return frames


@pytest.mark.parametrize("reader", [by_read, by_tifffile, by_pillow])
def test_frames_read_back_as_written_across_files(tmp_path, reader):
    folder = str(tmp_path / "cam0")
    writer = CameraWriter(folder, file_limit=page_size(frame_for(0, [(1024, 1280)])) + 1024)
    frames = [frame_for(grab, SHAPES) for grab in range(len(SHAPES))]
    for grab, frame in enumerate(frames):
        frame.flags.writeable = False           # as a grabber's view into shared memory
        writer.add(frame, grab, grab + 1)
    writer.close()
    assert len(tif_files(folder)) == 3
    got = reader(str(tmp_path))
    assert [(f.dtype, f.shape) for f in got] == [(np.dtype(np.uint16), s) for s in SHAPES]
    assert all(np.array_equal(a, b) for a, b in zip(got, frames))


PAGE = page_size(frame_for(0, [(10, 10)]))


@pytest.mark.parametrize("limit, per_file", [
    (HEADER_SIZE + 3 * PAGE + 1, 3),
    (HEADER_SIZE + 3 * PAGE, 2),                # a file stays below its limit
    (1, 1),                                     # a file holds at least one page
])
def test_a_file_changes_when_the_next_page_would_reach_its_limit(tmp_path, limit, per_file):
    writer = CameraWriter(str(tmp_path / "cam0"), file_limit=limit)
    for grab in range(7):
        writer.add(frame_for(grab, [(10, 10)]), grab, grab)
    writer.close()
    camera = read(str(tmp_path))[0]
    assert [(r.file, r.page) for r in camera.rows] == [
        ("frames-%04d.tif" % (g // per_file), g % per_file) for g in range(7)]
    sizes = [os.path.getsize(p) for p in tif_files(str(tmp_path / "cam0"))]
    assert per_file == 1 or max(sizes) < limit
    assert all(np.array_equal(f, frame_for(g, [(10, 10)])) for g, f in enumerate(camera.frames))


@pytest.mark.parametrize("error, text", [
    (RuntimeError("receive timeout (Resource temporarily unavailable)"),
     "receive timeout (Resource temporarily unavailable)"),
    (RuntimeError('a, "quoted"\nsecond line'), 'a, "quoted" second line'),     # one line a row
    (RuntimeError(), "RuntimeError"),
    (RuntimeError(u"caf\xe9"), u"caf\xe9"),
])
def test_a_failed_grab_has_a_row_without_a_frame(tmp_path, error, text):
    writer = CameraWriter(str(tmp_path / "cam0"))
    writer.add(frame_for(0), 10, 11)
    writer.failed(error, 12, 13)
    writer.missed(5, 14)                        # a tick of a schedule: no grab
    writer.add(frame_for(2), 14, 15, tick=6)
    writer.close()
    camera = read(str(tmp_path))[0]
    assert [tuple(r) for r in camera.rows] == [
        (0, "frames-0000.tif", 0, 10, 11, "ok", None),
        (1, None, None, 12, 13, text, None),
        (None, None, None, 14, 14, "missed tick: the previous grab was still running", 5),
        (2, "frames-0000.tif", 1, 14, 15, "ok", 6)]
    assert [f.tolist() for f in camera.frames] == [frame_for(0).tolist(), frame_for(2).tolist()]
    files = glob.glob(str(tmp_path / "cam0" / "*"))
    assert writer.bytes == sum(os.path.getsize(path) for path in files)


def assert_intact(folder, frame_of=frame_for):
    """Every file opens, here and in tifffile, and its pages are the frames
    of its `ok` rows (frame_of(grab)), and at most one more; the rows are in
    grab order."""
    cameras = read(folder)
    for camera in cameras:
        ok = [r for r in camera.rows if r.outcome == "ok"]
        grabs = [r.grab for r in camera.rows if r.grab is not None]     # not the missed ticks
        assert all(a < b for a, b in zip(grabs, grabs[1:]))
        assert all(np.array_equal(f, frame_of(r.grab)) for r, f in zip(ok, camera.frames))
        assert len(list(camera.frames)) == len(ok)
        for path in tif_files(os.path.join(folder, camera.name)):
            with open(path, "rb") as f:
                pages = len(page_table(f.read(), path)[1])
            if PY3:
                assert len(tifffile_pages(path)) == pages
            assert 0 <= pages - sum(r.file == os.path.basename(path) for r in ok) <= 1
    return cameras


def test_a_writer_killed_at_any_write_leaves_every_frame_of_its_rows(tmp_path):
    status, out, err = run_cli(["kill_at_every_step", str(tmp_path)], timeout=120, argv=CHILD)
    assert status == 0, err
    steps = int(out)
    assert steps > 40 and len(os.listdir(str(tmp_path))) == 2 * steps     # not 0-0: killed at mkdir
    for name in os.listdir(str(tmp_path)):
        assert_intact(str(tmp_path / name))
    assert read(str(tmp_path / "whole")).description == {"complete": True}


# Within the samples of the 17th page of SMALL's.
FILE_SIZE_LIMIT = HEADER_SIZE + sum(page_size(frame_for(g)) for g in range(16)) + IFD_SIZE + 9
TOO_LARGE = "[Errno %d] %s: '%%s'" % (errno.EFBIG, os.strerror(errno.EFBIG))


def test_a_file_size_limit_fails_writes_naming_the_file_and_spoils_nothing(tmp_path):
    status, out, err = run_cli(["write_past_a_file_size_limit", str(tmp_path)], argv=CHILD)
    assert status == 0, err
    tiff, rows = (str(tmp_path / "cam0" / name) for name in ("frames-0000.tif", "frames.csv"))
    assert json.loads(out) == ([[g, TOO_LARGE % tiff] for g in range(16, 20)]
                               + [[20, TOO_LARGE % rows]])
    camera = assert_intact(str(tmp_path))[0]
    assert [(r.grab, r.outcome) for r in camera.rows] == [
        (g, TOO_LARGE % tiff if 16 <= g < 20 else "ok") for g in list(range(20)) + [21, 22, 23]]


@pytest.mark.parametrize("read_only, named", [("", "cam0"), ("cam0", "frames.csv")])
def test_an_unwritable_folder_fails_naming_the_file(read_only, named):
    top = tempfile.mkdtemp()            # not under pytest's folder, which only its owner enters
    try:
        os.chmod(top, 0o755)
        os.mkdir(os.path.join(top, "cam0"))
        os.chmod(os.path.join(top, read_only), 0o555)
        status, out, err = run_cli(["write_as_nobody", top], argv=CHILD)
        assert status == 0, err
        failure = json.loads(out)
        assert failure["errno"] == errno.EACCES and named in failure["text"]
    finally:
        os.chmod(os.path.join(top, read_only), 0o755)
        shutil.rmtree(top)


# -- the recorder ---------------------------------------------------------------
# Cameras are demo servers in processes of their own (get_frame keeps the
# interpreter lock), each the only client of its server, so that camera
# frame n is the pattern's frame n.

RECORDER = [sys.executable, "-m", "lurvo_record"]
RECORDER_NAME = "%s -m lurvo_record" % os.path.basename(sys.executable)
SMALL_PATTERN = ["--width", "64", "--height", "16"]
# A camera that takes 0.12 s a frame: slower than a rate of 20.
SLOW_CAMERA = [sys.executable, "-c",
               "import time, numpy, lurvo_camserver\n"
               "def frame():\n"
               "    time.sleep(0.12)\n"
               "    return numpy.zeros((4, 4), numpy.uint16), 65535\n"
               "lurvo_camserver.main(frames=frame)\n"]
REFUSED = "cannot send: Connection refused"
PATTERNS = {}


def served(number, width=64, height=16):
    """Frame `number` of the demo camera's 16-bit pattern, as get_frame
    gives it."""
    if (width, height) not in PATTERNS:
        PATTERNS[width, height] = Pattern(width, height, 16)
    body = PATTERNS[width, height].response(number)[-2 * width * height:]
    return np.frombuffer(body, ">u2").reshape(height, width).astype(np.uint16)


def served_large(number):
    return served(number, 1280, 1024)


def address(server):
    return "%s:%d" % (HOST, server.port)


def slow_server():
    return Server("--port", "0", "--duration", "30", argv=SLOW_CAMERA)


def rows_of(camera, outcome=None):
    return [r for r in camera.rows if outcome is None or r.outcome == outcome]


@pytest.mark.parametrize("rate, first_write_seconds", [
    (None, 0),
    (50.0, 0),
    (50.0, 0.07),       # the next frames wait in the views held meanwhile
])
def test_frames_are_those_served_in_order_across_files(tmp_path, monkeypatch, rate,
                                                        first_write_seconds):
    monkeypatch.setattr(layout, "FILE_LIMIT", HEADER_SIZE + 4 * page_size(served(0)) + 1)
    add, slowed = layout.CameraWriter.add, set()

    def add_slow_at_first(writer, *args, **kw):
        if writer not in slowed:
            slowed.add(writer)
            time.sleep(first_write_seconds)
        return add(writer, *args, **kw)
    monkeypatch.setattr(layout.CameraWriter, "add", add_slow_at_first)
    folder = str(tmp_path / "rec")
    with Server(*SMALL_PATTERN) as one, Server(*SMALL_PATTERN) as two:
        with Grabber(HOST, one.port) as first, Grabber(HOST, two.port) as second:
            counts = record([first, second], folder, frames=13, rate=rate)
    recording = assert_intact(folder, served)
    assert (recording.description["complete"], recording.description["ended"]) == (True, "frames")
    for camera, count in zip(recording, counts):
        grabs = [r for r in camera.rows if r.grab is not None]
        assert [(r.grab, r.file, r.page, r.outcome) for r in grabs] == [
            (g, "frames-%04d.tif" % (g // 4), g % 4, "ok") for g in range(13)]
        # The child's clock, read around each grab; ticks only with a rate.
        assert all(r.start_unix_ns < r.end_unix_ns for r in grabs)
        assert all((r.tick is None) == (rate is None) for r in camera.rows)
        files = glob.glob(os.path.join(folder, camera.name, "*"))
        assert count == (13, 0, sum(os.path.getsize(f) for f in files), len(camera.rows) - 13)


@pytest.mark.parametrize("rate", [None, 20.0])
def test_a_refused_camera_is_rows_of_failures_asked_again_after_pauses(tmp_path, rate):
    folder = str(tmp_path / "rec")
    with Server(*SMALL_PATTERN) as server:
        with Grabber(HOST, closed_port()) as refused, Grabber(HOST, server.port) as good:
            counts = record([refused, good], folder, seconds=1.5, rate=rate)
    failing, fine = read(folder)
    # Pauses of 0.05 s doubling to 1 s: five or so in 1.5 s, never a tight loop.
    assert {r.outcome for r in failing.rows} == {REFUSED} and 3 <= len(failing.rows) <= 8
    assert counts[0][:2] == (0, len(failing.rows)) and len(fine.frames) > 10
    if rate:            # the ticks of a pause skipped, without a row
        ticks = [r.tick for r in failing.rows]
        assert ticks[0] == 0 and all(b - a > 1 for a, b in zip(ticks[1:], ticks[2:]))


def test_one_schedule_starts_every_cameras_grab_at_its_tick(tmp_path):
    folder = str(tmp_path / "rec")
    with Server(*SMALL_PATTERN) as one, Server(*SMALL_PATTERN) as two, slow_server() as three:
        with Grabber(HOST, one.port) as a, Grabber(HOST, two.port) as b, \
                Grabber(HOST, three.port) as slow:
            record([a, b, slow], folder, seconds=1.5, rate=20)
    cameras = read(folder)
    # Every tick a row on every camera, in tick order: a grab, or for the
    # slow one a missed tick while its grab runs on.
    assert [[r.tick for r in c.rows] for c in cameras] == [list(range(30))] * 3
    starts = [np.array([r.start_unix_ns for r in c.rows]) / 1e6 for c in cameras[:2]]
    assert np.median(np.abs(starts[0] - starts[1])) < 3          # milliseconds
    assert abs(np.median(np.diff(starts[0])) - 50) < 3
    # The ticks' moments, as recording.json gives them: no grab starts
    # before its tick, and most within a few milliseconds of it.
    with open(os.path.join(folder, "recording.json")) as f:
        first_tick = json.load(f)["first_tick_unix_ns"]
    late = [(r.start_unix_ns - first_tick) / 1e6 - 50 * r.tick
            for c in cameras[:2] for r in rows_of(c, "ok")]
    assert min(late) > -1 and np.median(late) < 5      # the two clocks read within 1 ms
    # A loaded machine may not run a process for tens of milliseconds: a
    # fast camera may then miss a tick, but says why, and grabs at most.
    for camera in cameras[:2]:
        assert {r.outcome for r in camera.rows} <= {"ok", MISSED, LATE}
        assert len(rows_of(camera, "ok")) >= 20
    slow_rows = cameras[2].rows
    missed = rows_of(cameras[2], MISSED)
    assert len(missed) >= 10 and len(rows_of(cameras[2], "ok")) >= 5
    for row in missed:
        running = [r for r in slow_rows if r.grab is not None and r.tick < row.tick][-1]
        assert running.end_unix_ns > row.start_unix_ns     # its grab did still run


@pytest.mark.parametrize("after", [0.5, 1.0, 1.5])
def test_a_recorder_killed_at_any_moment_leaves_files_that_open(tmp_path, after):
    """SIGKILL while a camera of large frames is written at full speed,
    `after` seconds past its first row."""
    folder = str(tmp_path / "rec")
    rows = os.path.join(folder, "cam0", "frames.csv")
    with Server() as server:
        proc = subprocess.Popen(RECORDER + ["-o", folder, "--seconds", "30", address(server)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert eventually(lambda: os.path.exists(rows) and os.path.getsize(rows) > 60, 20)
            time.sleep(after)
        finally:
            os.kill(proc.pid, signal.SIGKILL)
            proc.communicate()
    recording = assert_intact(folder, served_large)
    assert len(recording[0].frames) > 0 and recording.description["complete"] is False


@pytest.mark.parametrize("program, signum, status, ended", [
    ("command line", signal.SIGINT, 130, "stopped"),
    ("command line", signal.SIGTERM, 143, "stopped"),
    ("record()", signal.SIGINT, 0, "SIGINT"),      # raises KeyboardInterrupt then; caught
    ("record()", signal.SIGTERM, -signal.SIGTERM, "SIGTERM"),   # then ends the process
])
def test_a_signal_ends_a_recording_with_its_files_complete(tmp_path, program, signum, status,
                                                           ended):
    folder = str(tmp_path / "rec")
    rows = os.path.join(folder, "cam0", "frames.csv")
    with Server(*SMALL_PATTERN) as server:
        argv = (RECORDER + ["-o", folder, "--seconds", "30", address(server)]
                if program == "command line" else
                CHILD + ["record_until_signalled", folder, str(server.port)])
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert eventually(lambda: os.path.exists(rows) and os.path.getsize(rows) > 60, 20)
            os.kill(proc.pid, signum)
            assert wait_exit(proc, 10) == status
        finally:
            end(proc, close_pipes=False)
        out, err = (text.decode() for text in proc.communicate())
    recording = assert_intact(folder, served)
    assert (recording.description["complete"], recording.description["ended"]) == (True, ended)
    assert recording.description["counts"][0]["frames"] == len(recording[0].frames) > 0
    if program == "command line":       # not on a terminal: no status lines, a summary
        assert err == "" and out.startswith("%s: " % folder) and ", ended: SIG" in out
    elif signum == signal.SIGINT:
        assert out == "KeyboardInterrupt\n"


@pytest.mark.parametrize("schedule", [[], ["--rate", "20"]], ids=["back to back", "rate"])
def test_a_file_size_limit_ends_the_command_line_with_one_line(tmp_path, schedule):
    folder = str(tmp_path / "rec")
    tiff = os.path.join(folder, "cam0", "frames-0000.tif")

    def limited():          # above the grabber's shared memory (about 24 MB), a file of it
        resource.setrlimit(resource.RLIMIT_FSIZE, (30 << 20, resource.RLIM_INFINITY))
    with Server() as server:
        status, out, err = run_cli(["-o", folder, "--seconds", "30", address(server)] + schedule,
                                   argv=RECORDER, preexec_fn=limited)
    assert (status, out, err) == (1, "", "%s: %s: File too large\n" % (RECORDER_NAME, tiff))
    recording = assert_intact(folder, served_large)
    assert (recording.description["ended"], len(recording[0].frames)) == ("error", 11)
    assert recording[0].rows[-1].outcome == "[Errno %d] File too large: '%s'" % (errno.EFBIG, tiff)


@pytest.mark.parametrize("rate", [None, 20.0])
def test_a_started_recording_counts_as_it_goes_and_stops_at_the_end_of_its_block(tmp_path, rate):
    folder = str(tmp_path / "rec")
    with Server(*SMALL_PATTERN) as server, Grabber(HOST, server.port) as grabber:
        with Recording.start([grabber], folder, seconds=30, rate=rate) as recording:
            assert eventually(lambda: recording.counts[0].frames >= 5, 10)
            assert (recording.running, recording.ended) == (True, None)
        assert (recording.running, recording.ended) == (False, "stopped")
        counts = recording.wait()
        # The caller's again, with nothing running and no slot held.
        assert grabber.grab().shape == (16, 64) and free_slots(grabber) == 4
    assert counts[0].frames == len(read(folder)[0].frames) >= 5


def test_a_grabbing_child_that_dies_is_a_row_and_another_goes_on(tmp_path):
    """Back to back, where a child is always at work (one that dies
    between the grabs of a schedule is replaced unseen: nothing is lost)."""
    folder = str(tmp_path / "rec")
    with Server(*SMALL_PATTERN) as server, Grabber(HOST, server.port) as grabber:
        with Recording.start([grabber], folder, seconds=30) as recording:
            assert eventually(lambda: recording.counts[0].frames >= 3, 10)
            os.kill(grabber.pid, signal.SIGKILL)
            assert eventually(lambda: recording.counts[0].failed == 1, 10)
            before = recording.counts[0].frames
            assert eventually(lambda: recording.counts[0].frames >= before + 3, 40)
    failed = [r.outcome for r in read(folder)[0].rows if r.outcome != "ok"]
    assert len(failed) == 1 and "grabbing child" in failed[0] and "SIGKILL" in failed[0], failed


@pytest.fixture(scope="module")
def idle_grabber():
    with Grabber(HOST, closed_port()) as grabber:
        yield grabber


@pytest.mark.parametrize("arguments, message", [
    (dict(), "a recording needs seconds or frames (or both) to end"),
    (dict(seconds=1, rate=0), "rate must be a positive number, not 0"),
    (dict(seconds=float("inf")), "seconds must be a positive number, not inf"),
    (dict(frames=2.5), "frames must be a whole number of 1 or more, not 2.5"),
    (dict(frames=1, twice=True), "a grabber is listed twice"),
    (dict(frames=1, full=True), "holds files: a recording goes into a new or empty folder"),
])
def test_record_refuses_bad_arguments_before_it_makes_anything(tmp_path, idle_grabber,
                                                                arguments, message):
    folder = str(tmp_path / "rec")
    if arguments.pop("full", False):
        os.mkdir(folder)
        open(os.path.join(folder, "notes.txt"), "w").close()
    grabbers = [idle_grabber] * (2 if arguments.pop("twice", False) else 1)
    with pytest.raises(ValueError) as raised:
        record(grabbers, folder, **arguments)
    assert message in str(raised.value)
    assert not os.path.exists(folder) or os.listdir(folder) == ["notes.txt"]


# Root passes permission checks: the command runs without that power.
UNPRIVILEGED = (["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
                if os.getuid() == 0 else [])


@pytest.mark.parametrize("args, status, message", [
    (["-o", "{new}", "--seconds", "1", "localhost:5557"], 2, "error: argument IP:PORT: "
     "'localhost' is not an IPv4 address in dotted-quad form, such as 127.0.0.1"),
    (["-o", "{new}", "--seconds", "1", "127.0.0.1:70000"], 2,
     "error: argument IP:PORT: 70000 is outside 0..65535"),
    (["-o", "{new}", "--seconds", "1", "127.0.0.1"], 2,
     "error: argument IP:PORT: '127.0.0.1' is not IP:PORT, such as 127.0.0.1:5557"),
    (["-o", "{new}", "--seconds", "0", "127.0.0.1:5557"], 2,
     "error: argument --seconds: '0' must be above 0"),
    (["-o", "{new}", "127.0.0.1:5557"], 2,
     "error: give --seconds, --frames or both: when the recording ends"),
    (["-o", "{full}", "--seconds", "1", "127.0.0.1:5557"], 1,
     "{full} holds files: a recording goes into a new or empty folder"),
    (["-o", "{locked}/rec", "--seconds", "1", "127.0.0.1:5557"], 1,
     "{locked}/rec: Permission denied"),
])
def test_the_command_lines_errors_are_one_line(tmp_path, args, status, message):
    names = dict(new=str(tmp_path / "new"), full=str(tmp_path), locked=str(tmp_path / "locked"))
    os.mkdir(names["locked"], 0o555)
    got, out, err = run_cli([a.format(**names) for a in args], argv=UNPRIVILEGED + RECORDER)
    lines = err.splitlines()
    assert (got, out, lines[-1]) == (status, "", "%s: %s" % (RECORDER_NAME,
                                                             message.format(**names))), err
    assert len(lines) == 1 or status == 2      # argparse's usage comes first
    assert not os.path.exists(names["new"])


# -- the children's programs --------------------------------------------------

def write_recording(folder, grabs=7):
    os.mkdir(folder)
    write_description(folder, {"complete": False})
    writer = CameraWriter(os.path.join(folder, "cam0"), file_limit=HEADER_SIZE + 2 * 140)
    for grab in range(grabs):
        if grab == 3:
            writer.failed(RuntimeError("no answer"), grab, grab)
        else:
            writer.add(frame_for(grab), grab, grab)
    writer.close()
    write_description(folder, {"complete": True})


def die_at(step, after):
    """Counts the calls that change files; at call `step` the process gets
    SIGKILL: before it, or after it (a write: after a part of it; a 4-byte
    write, a link, is one copy in the kernel, never split)."""
    calls = [0]

    def wrap(name, real):
        def call(*args):
            calls[0] += 1
            if calls[0] - 1 == step:
                if after and name == "write" and len(args[1]) > 4:
                    real(args[0], memoryview(args[1])[:len(args[1]) // 2])
                elif after:
                    real(*args)
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args)
        setattr(os, name, call)
    for name in ("mkdir", "open", "write", "rename", "ftruncate"):
        wrap(name, getattr(os, name))
    return calls


def kill_at_every_step(top):
    """The recording once whole, counting its steps, then once for each
    step and side, killed there, in a forked copy of this process."""
    calls = die_at(-1, False)
    write_recording(os.path.join(top, "whole"))
    for step in range(calls[0]):
        for after in (False, True):
            pid = os.fork()
            if pid == 0:
                try:
                    die_at(step, after)
                    write_recording(os.path.join(top, "%d-%d" % (step, after)))
                finally:
                    os._exit(1)
            status = os.waitpid(pid, 0)[1]
            assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, (step, status)
    print(calls[0])


def write_past_a_file_size_limit(folder):
    """Frames while a file-size limit (RLIMIT_FSIZE) stops writes within a
    page, then a row beyond it, then frames once it is lifted."""
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)       # as an embedding program may leave it
    ignore_file_size_signal()
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, hard))
    writer = CameraWriter(os.path.join(folder, "cam0"))
    errors = []
    for grab in range(24):
        try:
            if grab == 20:
                writer.failed(RuntimeError("x" * FILE_SIZE_LIMIT), grab, grab)
            else:
                writer.add(frame_for(grab), grab, grab)
        except OSError as e:
            errors.append((grab, str(e)))
        if grab == 20:
            resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    writer.close()
    print(json.dumps(errors))


def write_as_nobody(top):
    if os.getuid() == 0:                # root writes anywhere
        os.setgid(65534)
        os.setuid(65534)
    try:
        CameraWriter(os.path.join(top, "cam0")).add(frame_for(0), 0, 0)
    except OSError as e:
        print(json.dumps({"errno": e.errno, "text": str(e)}))


def record_until_signalled(folder, port):
    """record() from the main thread, with no end of its own in sight."""
    from lurvo_grab import Grabber
    with Grabber("127.0.0.1", int(port)) as grabber:
        try:
            record([grabber], folder, seconds=30)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
