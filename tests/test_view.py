"""The live view, on a virtual screen (Xvfb) of its own, with camera servers
in processes of their own: what the window shows (read off the screen),
its status line while a camera fails and once it is back, the files it
saves, and each way of ending it, after which no process is left.  And
the view of a recording: each row's frame and status as the keys step
through it, and its play at the recorded pace."""
from __future__ import division

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from testkit import unavailable
from testkit.commands import ways_to_start
from testkit.grabbing import SILENT, gone, server
from testkit.processes import ENDS_WITH_US, Server, eventually, run_cli, wait_exit, end
from testkit.responses import http_response
from testkit.scripted_server import closed_port
from testkit.stages import CONNECTION_REFUSED, RECEIVE_TIMEOUT
from testkit.screen import Screen, ask_to_close, send_key, window_of

try:
    from lurvo_view import picture
    from lurvo_view.playback import RecordingView
    from lurvo_view.window import View, tk
except ImportError as missing:          # an interpreter built without Tk
    pytestmark = pytest.mark.skip(reason="this Python has no Tk: %s" % missing)

from lurvo_camserver.pgm import parse_pgm, pgm_bytes
from lurvo_grab.link import now
from lurvo_record import CameraWriter, read
from lurvo_record.rows import MISSED, line
from test_png16 import read_png16

# A 40x30 frame of distinct 16-bit samples: 1001 + 50 * its index.
FRAME = (1001 + 50 * np.arange(30 * 40)).reshape(30, 40).astype(np.uint16)
WRONG_TYPE = http_response(pgm_bytes(FRAME, 65535), content_type=b"text/plain")


@pytest.fixture(scope="module")
def screen():
    for program in ("Xvfb", "xdotool"):
        if not any(os.access(os.path.join(folder, program), os.X_OK)
                   for folder in os.environ.get("PATH", "").split(os.pathsep)):
            unavailable("%s is not installed (tools/packages.sh view)" % program)
    with Screen() as s:
        saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = s.display
        yield s
        if saved is None:
            del os.environ["DISPLAY"]
        else:
            os.environ["DISPLAY"] = saved


@pytest.fixture
def frames_folder(tmpdir):
    tmpdir.join("frame.pgm").write_binary(pgm_bytes(FRAME, 65535))
    return str(tmpdir)


def camera(folder, *args):
    """The camera server serving FRAME, on --port 0 unless args say."""
    return Server("--dir", folder, "--duration", "30", *args)


class Driven(object):
    """A View in this process, its event loop turned by until()."""

    def __init__(self, port, uri="/img.pgm", folder="."):
        self.root = tk.Tk()
        self.view = View(self.root, port=port, uri=uri, folder=folder)
        self.root.after(0, self.view.tick)

    def until(self, condition, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            started = time.time()
            self.root.update()
            self.longest = max(getattr(self, "longest", 0.0), time.time() - started)
            if condition():
                return True
            time.sleep(0.005)
        return False

    def status(self):
        return self.view.status.cget("text")

    def close(self):
        self.view.end(0)
        self.root.destroy()


class Replayed(Driven):
    """A RecordingView in this process, on the recording in folder."""

    def __init__(self, folder, save_dir="."):
        self.root = tk.Tk()
        self.view = RecordingView(self.root, read(folder), folder, save_dir)
        self.root.after(0, self.view.tick)


@pytest.fixture
def driven():
    made = []
    yield lambda *a, **kw: made.append(Driven(*a, **kw)) or made[-1]
    for d in made:
        d.close()


@pytest.fixture
def replayed():
    made = []
    yield lambda *a: made.append(Replayed(*a)) or made[-1]
    for d in made:
        d.close()


# A recording of two cameras: cam0 grabs every 200 ms, each in 20 ms, and
# its third grab fails; cam1's frames are of another shape, from 100 ms on,
# grabbed at a rate's ticks, the third of which is missed.
START_NS = 1700000000 * 10 ** 9
MS = 10 ** 6
CAM0 = [FRAME, FRAME[::-1].copy(), RuntimeError("receive timeout"), FRAME[:, ::-1].copy()]
TALL = (2000 + 7 * np.arange(32 * 20)).reshape(32, 20).astype(np.uint16)
MISSED_TICK = "missed"
CAM1 = [TALL, TALL[::-1].copy(), MISSED_TICK]


def record(folder, grabs, first_ns, ticks=False):
    writer = CameraWriter(folder)
    for i, grab in enumerate(grabs):
        start, tick = first_ns + 200 * MS * i, i if ticks else None
        if grab is MISSED_TICK:
            writer.missed(tick, start)
        elif isinstance(grab, Exception):
            writer.failed(grab, start, start + 20 * MS, tick)
        else:
            writer.add(grab, start, start + 20 * MS, tick)
    writer.close()


@pytest.fixture
def recording(tmpdir):
    folder = tmpdir.mkdir("recording")
    record(str(folder.join("cam0")), CAM0, START_NS)
    record(str(folder.join("cam1")), CAM1, START_NS + 100 * MS, ticks=True)
    return str(folder)


# -- from frame to picture ----------------------------------------------------

@pytest.mark.parametrize("frame,box,size", [
    ((1024, 1280), (640, 800), (640, 800)),
    ((100, 50), (300, 300), (300, 150)),
    ((1, 1000), (10, 10), (1, 10)),        # never less than a pixel
])
def test_fit_keeps_the_aspect(frame, box, size):
    assert picture.fit(frame[0], frame[1], box[0], box[1]) == size


@pytest.mark.parametrize("samples,pixels,picks", [
    (2, 4, [0, 0, 1, 1]),       # each sample twice
    (4, 2, [1, 3]),             # the sample under each pixel's centre
    (3, 2, [0, 2]),
    (5, 5, [0, 1, 2, 3, 4]),
])
def test_each_shown_pixel_takes_the_sample_under_its_centre(samples, pixels, picks):
    scaler = picture.Scaler((samples, 1), (pixels, 1))
    assert list(scaler.rows) == picks
    assert scaler(np.arange(samples, dtype=np.uint16).reshape(samples, 1))[:, 0].tolist() == picks


@pytest.mark.parametrize("samples,bounds", [
    (list(range(1000)), (9, 990)),
    ([0] + [1000] * 198 + [65535], (1000, 1000)),     # an outlier each side is left out
    ([7], (7, 7)),
])
def test_stretch_bounds_are_the_percentiles(samples, bounds):
    assert picture.stretch_bounds(np.array(samples, dtype=np.uint16)) == bounds


@pytest.mark.parametrize("low,high,grey", [
    (100, 200, {0: 0, 100: 0, 120: 51, 199: 252, 200: 255, 65535: 255}),
    (500, 500, {0: 128, 500: 128, 65535: 128}),          # a flat picture is mid-grey
])
def test_stretch_table(low, high, grey):
    table = picture.stretch_table(low, high)
    assert dict((s, int(table[s])) for s in grey) == grey


@pytest.mark.parametrize("samples,bits", [
    ([0x0100, 0xff00], 8), ([0x0010, 0x8000], 12), ([1, 2], 16), ([0, 0], 1),
])
def test_bit_depth_from_the_lowest_bit_set(samples, bits):
    assert picture.bit_depth(np.array(samples, dtype=np.uint16)) == bits


# -- the window ---------------------------------------------------------------

def on_screen(screen, d):
    """The image area's pixels as the screen shows them (grey: one channel)."""
    view, canvas = d.view, d.view.canvas
    x, y = canvas.winfo_rootx() + view.offset[0], canvas.winfo_rooty() + view.offset[1]
    height, width = view.scaler.shown
    pixels = screen.picture()[y:y + height, x:x + width]
    assert (pixels == pixels[:, :, :1]).all(), "the picture is not grey"
    return pixels[:, :, 0]


@pytest.mark.screen
@pytest.mark.parametrize("keys,full_range", [([], False), (["r"], True), (["r", "r"], False)])
def test_the_window_shows_the_frame_scaled_to_fit(screen, driven, frames_folder, keys, full_range):
    with camera(frames_folder) as cam:
        d = driven(cam.port)
        assert d.until(lambda: d.view.shown > 0), d.status()
        for key in keys:
            d.root.event_generate("<Key-%s>" % key)
        # 40x30 in the 800x640 area: 20 pixels a sample, 800x600, centred.
        assert d.view.scaler.shown == (600, 800) and d.view.offset == (0, 20)
        shown = np.repeat(np.repeat(FRAME, 20, axis=0), 20, axis=1)
        want = (shown >> 8 if full_range else
                picture.stretch_table(*picture.stretch_bounds(shown)).take(shown))
        assert d.until(lambda: np.array_equal(on_screen(screen, d), want), 5)
        # The sample under the pointer: column 3, row 2, from pixel (70, 20 + 50).
        d.view.canvas.event_generate("<Motion>", x=70, y=70)
        assert d.until(lambda: d.status().endswith(" | x 3 y 2: %d" % FRAME[2, 3]), 5), d.status()
        assert " fps shown, " in d.status() and "| 40x30, 16 bit, min 1001 max 60951 | %s |" % (
            "full range" if full_range else "stretch 1-99%") in d.status()


FAILING = [
    ("gone", None, CONNECTION_REFUSED),
    ("stalled", SILENT, RECEIVE_TIMEOUT),
    ("wrong path", [("send", http_response(b"", status=b"404 Not Found"))],
     "HTTP response: 404 Not Found"),
    ("bad response", [("send", WRONG_TYPE)], "wrong content type"),
]


def failure_shown(d, text):
    return d.until(lambda: d.status().startswith(text + "; trying again every second"), 15)


@pytest.mark.screen
@pytest.mark.parametrize("name,script,text", FAILING, ids=[f[0] for f in FAILING])
def test_a_failing_camera_is_shown_and_tried_once_a_second(screen, driven, frames_folder,
                                                           name, script, text):
    if script is None:          # then the camera comes back
        port = closed_port()
        d = driven(port)
        assert failure_shown(d, text), d.status()
        with camera(frames_folder, "--port", str(port)):
            assert d.until(lambda: d.view.shown > 0 and "fps shown" in d.status(), 10), \
                d.status()
        return
    with server(*[script] * 10) as failing:
        d = driven(failing.port)
        assert failure_shown(d, text), d.status()
        # The failed grab, then one a second: two more in 2.5 s.  The
        # window never waited for any of them.
        d.until(lambda: False, 2.5)
        d.view.end(0)
        failing.stop(abandon=True)
        tries = len(failing.requests())
    assert d.longest < 0.5
    if name != "stalled":       # each of those takes a second of its own
        assert tries == 1 + 2


@pytest.mark.screen
def test_s_saves_the_frame_as_received(screen, driven, frames_folder, tmpdir):
    with camera(frames_folder) as cam:
        d = driven(cam.port, folder=str(tmpdir))
        assert d.until(lambda: d.view.shown > 0), d.status()
        d.root.event_generate("<Key-s>")
        assert d.until(lambda: "saved " in d.status(), 5), d.status()
    png, pgm = d.status().split("saved ", 1)[1].split(" and ")
    assert os.path.dirname(png) == str(tmpdir) and pgm == png[:-4] + ".pgm"
    assert np.array_equal(read_png16(png)[1], FRAME)
    width, height, maxval, raster = parse_pgm(open(pgm, "rb").read())
    assert (width, height, maxval) == (40, 30, 65535)
    assert np.array_equal(np.frombuffer(raster, ">u2").reshape(30, 40), FRAME)


@pytest.mark.screen
def test_a_status_longer_than_the_window_wraps(screen, driven, frames_folder, tmpdir):
    gone_folder = str(tmpdir.join("gone"))      # taken away after the start
    with camera(frames_folder) as cam:
        d = driven(cam.port, folder=gone_folder)
        d.root.geometry("300x200")
        status = d.view.status
        assert d.until(lambda: d.view.shown > 0 and status.winfo_width() == 300), d.status()
        lines_before = status.winfo_reqheight()
        d.view.save()
        assert d.until(lambda: status.winfo_reqheight() > lines_before, 5), d.status()
    assert "cannot save: [Errno 2] " in d.status() and gone_folder in d.status()
    assert status.winfo_reqwidth() <= status.winfo_width()


# -- a recording --------------------------------------------------------------

def canvas_on_screen(screen, d):
    canvas = d.view.canvas
    x, y = canvas.winfo_rootx(), canvas.winfo_rooty()
    return screen.picture()[y:y + canvas.winfo_height(), x:x + canvas.winfo_width()]


def stretched(frame, times):
    shown = np.repeat(np.repeat(frame, times, axis=0), times, axis=1)
    return picture.stretch_table(*picture.stretch_bounds(shown)).take(shown)


# After the keys: the camera's frame shown (None: an empty picture), and
# the row's part of the status line.  Down and Tab go to the row of the
# same moment: the last one that started by then, or the first.
STEPS = [
    ([], CAM0[0], "cam0 (camera 1 of 2) | grab 0 (row 1 of 4) | ",
     " +0.000 s, took 20.0 ms | ok: frames-0000.tif page 0 | 40x30, 16 bit, "),
    (["Right"], CAM0[1], "grab 1 (row 2 of 4)",
     " +0.200 s, took 20.0 ms | ok: frames-0000.tif page 1 |"),
    (["Right", "Right"], None, "grab 2 (row 3 of 4)",
     " +0.400 s, took 20.0 ms | failed: receive timeout"),
    (["End"], CAM0[3], "grab 3 (row 4 of 4)",
     " +0.600 s, took 20.0 ms | ok: frames-0000.tif page 2 |"),
    (["End", "Right"], CAM0[3], "grab 3 (row 4 of 4)", "ok: frames-0000.tif page 2 |"),
    (["End", "Home"], CAM0[0], "grab 0 (row 1 of 4)", "ok: frames-0000.tif page 0 |"),
    (["Left"], CAM0[0], "grab 0 (row 1 of 4)", "ok: frames-0000.tif page 0 |"),
    (["Down"], CAM1[0], "cam1 (camera 2 of 2) | grab 0, tick 0 (row 1 of 3) | ",
     " +0.100 s, took 20.0 ms | ok: frames-0000.tif page 0 | 20x32, 16 bit, "),
    (["Right", "Down"], CAM1[0], "cam1 (camera 2 of 2) | grab 0, tick 0 (row 1 of 3)", "+0.100 s"),
    (["End", "Tab"], None, "cam1 (camera 2 of 2) | no grab, tick 2 (row 3 of 3)",
     " +0.500 s, took 0.0 ms | %s" % MISSED),
    (["Right", "Right", "Down"], CAM1[1], "cam1 (camera 2 of 2) | grab 1, tick 1 (row 2 of 3)",
     "+0.300 s"),
    (["Up"], CAM1[0], "cam1 (camera 2 of 2) | grab 0, tick 0 (row 1 of 3)", "+0.100 s"),
    (["Down", "Down"], CAM0[0], "cam0 (camera 1 of 2) | grab 0 (row 1 of 4)", "+0.000 s"),
    (["Tab", "Right", "ISO_Left_Tab"], CAM0[1], "cam0 (camera 1 of 2) | grab 1 (row 2 of 4)",
     "+0.200 s"),
]


@pytest.mark.screen
@pytest.mark.parametrize("keys,frame,where,when", STEPS,
                         ids=[" ".join(step[0]) or "at the start" for step in STEPS])
def test_the_keys_step_through_a_recording(screen, replayed, recording, keys, frame, where,
                                           when):
    d = replayed(recording)
    assert d.until(lambda: d.view.shown > 0 and d.view.canvas.winfo_width() == 800), d.status()
    for key in keys:
        d.root.event_generate("<Key-%s>" % key)
    assert where in d.status() and when in d.status(), d.status()
    if frame is None:       # nothing of the frame before stays
        assert d.until(lambda: not canvas_on_screen(screen, d).any(), 5)
        assert d.view.frame is None and "x30" not in d.status()
        return
    want = stretched(frame, 20)      # 20 pixels a sample, in the 800x640 area
    assert d.view.scaler.shown == want.shape
    assert d.until(lambda: np.array_equal(on_screen(screen, d), want), 5)
    d.view.canvas.event_generate("<Motion>", x=d.view.offset[0] + 70, y=d.view.offset[1] + 50)
    assert d.until(lambda: d.status().endswith(" | x 3 y 2: %d" % frame[2, 3]), 5), d.status()


def row_when(d, row, began, seen):
    seen.setdefault(d.view.playback.row, now() - began)
    return d.view.playback.row == row


def playing(replayed, recording):
    """The recording shown and space pressed: (the view, {row: seconds
    from space to it}, space's moment)."""
    d = replayed(recording)
    assert d.until(lambda: d.view.shown > 0), d.status()
    seen, began = {}, now()
    d.root.event_generate("<Key-space>")
    return d, seen, began


@pytest.mark.screen
def test_space_plays_at_the_recorded_pace(screen, replayed, recording):
    d, seen, began = playing(replayed, recording)
    assert " | playing | " in d.status(), d.status()
    assert d.until(lambda: row_when(d, 3, began, seen), 10)
    # Each row at its time, never before it; the failed one too.
    assert sorted(seen) == [0, 1, 2, 3]
    assert 0.2 <= seen[1] and 0.4 <= seen[2] and 0.6 <= seen[3] < 3, seen
    assert d.until(lambda: "playing" not in d.status(), 1), d.status()
    assert np.array_equal(d.view.frame, CAM0[3])
    # Space again plays from the first row; a step pauses it there.
    d.root.event_generate("<Key-space>")
    assert d.view.playback.row == 0
    assert d.until(lambda: d.view.playback.row == 1, 5)
    d.root.event_generate("<Key-Right>")
    d.until(lambda: False, 0.5)
    assert d.view.playback.row == 2 and "playing" not in d.status(), d.status()


@pytest.mark.screen
def test_a_change_of_camera_plays_on_at_the_same_moment(screen, replayed, recording):
    d, seen, began = playing(replayed, recording)
    d.root.event_generate("<Key-Tab>")      # from cam0's +0 s to cam1's +0.1 s row
    assert d.view.playback.camera == 1 and " | playing | " in d.status(), d.status()
    assert d.until(lambda: row_when(d, 1, began, seen), 5)
    assert 0.3 <= seen[1] < 3, seen         # cam1's +0.3 s row, on the clock it started with
    assert d.until(lambda: "playing" not in d.status(), 1), d.status()


@pytest.mark.screen
def test_a_frame_that_cannot_be_read_is_told_and_not_shown(screen, replayed, recording):
    last = read(recording)[0].rows[-1]        # a row as the writer makes it, naming a page too far
    with open(os.path.join(recording, "cam0", "frames.csv"), "ab") as rows:
        rows.write(line(last._replace(grab=4, page=7, start_unix_ns=START_NS + 800 * MS)))
    d = replayed(recording)
    assert d.until(lambda: d.view.shown > 0), d.status()
    d.root.event_generate("<Key-End>")
    assert "grab 4 (row 5 of 5) | " in d.status() and d.status().endswith(
        " | ok: frames-0000.tif page 7 | cannot read its frame: %s: row 4 names page 7 of "
        "frames-0000.tif, which has 3" % os.path.join(recording, "cam0")), d.status()
    assert d.until(lambda: not canvas_on_screen(screen, d).any(), 5)


@pytest.mark.screen
def test_s_saves_the_recordings_frame_shown(screen, replayed, recording, tmpdir):
    d = replayed(recording, str(tmpdir))
    assert d.until(lambda: d.view.shown > 0), d.status()
    d.root.event_generate("<Key-End>")
    d.root.event_generate("<Key-s>")
    png = d.status().split("saved ", 1)[1].split(" and ")[0]
    assert np.array_equal(read_png16(png)[1], CAM0[3])


@pytest.mark.screen
def test_the_program_shows_a_recording(screen, recording):
    proc = subprocess.Popen(ENDS_WITH_US + [sys.executable, "-m", "lurvo_view",
                                            "--recording", recording],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, DISPLAY=screen.display))
    try:
        window = window_of(screen.display, "lurvo view: recording %s" % recording)
        for key in ("Right", "space", "Tab", "q"):
            send_key(screen.display, window, key)
        ended = wait_exit(proc, 10)
    finally:
        end(proc, close_pipes=False)
    assert (ended,) + proc.communicate() == (0, b"", b"")


# -- the program and its ends -------------------------------------------------

VIEW = ways_to_start("lurvo_view", "lurvo-view")


@pytest.mark.parametrize("argv,name", VIEW, ids=["python -m", "command"])
def test_usage_names_the_command_as_typed(argv, name):
    status, out, err = run_cli(["--help"], argv=argv)
    assert (status, out.split(" [-h]")[0]) == (0, "usage: " + name), err


@pytest.fixture
def damaged(tmpdir):
    """A recording whose cam0's rows end in a line of two fields."""
    folder = tmpdir.mkdir("damaged")
    folder.mkdir("cam0").join("frames.csv").write(
        "grab,file,page,start_unix_ns,end_unix_ns,outcome\n0,x\n")
    return str(folder)


@pytest.mark.parametrize("args,error", [
    (["--port", "70000"], "argument --port: 70000 is outside 0..65535"),
    (["--port", "-1"], "argument --port: -1 is outside 0..65535"),
    (["--ip", "127.0.1"], "argument --ip: '127.0.1' is not an IPv4 address in dotted-quad form, "
                          "such as 127.0.0.1"),
    (["--save-dir", "/nonexistent"], "argument --save-dir: /nonexistent is not a folder"),
    (["--save-dir", "/dev/null"], "argument --save-dir: /dev/null is not a folder"),
    (["--recording", "/nonexistent"], "argument --recording: /nonexistent is not a folder"),
    (["--recording", "/"], "argument --recording: / is not a recording: no camN/frames.csv in it"),
    (["--recording", "RECORDING", "--port", "5557"],
     "argument --port: not allowed with argument --recording"),
    (["--uri", "/img.pgm", "--recording", "RECORDING"],
     "argument --uri: not allowed with argument --recording"),
    (["--recording", "DAMAGED"],
     "argument --recording: DAMAGED/cam0/frames.csv: a row of 2 fields under 6 columns"),
], ids=["port 70000", "port -1", "not a quad", "no folder", "a file", "no recording",
        "not a recording", "recording and port", "uri and recording", "damaged rows"])
def test_a_bad_option_stops_it_with_one_line(args, error, recording, damaged):
    folders = {"RECORDING": recording, "DAMAGED": damaged}
    args = [folders.get(arg, arg) for arg in args]
    error = error.replace("DAMAGED", damaged)
    argv, name = VIEW[0]
    no_screen = dict((k, v) for k, v in os.environ.items() if k != "DISPLAY")   # no window, ever
    status, out, err = run_cli(args, argv=argv, env=no_screen)
    assert (status, out, err.splitlines()[-1]) == (2, "", "%s: error: %s" % (name, error)), err


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (IOError, ValueError):
            pass
    return found


def close_by(way, screen, proc, window):
    if way == "close":
        ask_to_close(screen.display, window)
    elif way == "SIGINT":
        os.kill(proc.pid, signal.SIGINT)
    else:
        send_key(screen.display, window, way)


@pytest.mark.screen
@pytest.mark.parametrize("way,status", [("close", 0), ("q", 0), ("Escape", 0), ("SIGINT", 130)])
def test_every_way_of_ending_leaves_no_process(screen, frames_folder, way, status):
    shm = set(os.listdir("/dev/shm"))
    with camera(frames_folder) as cam:
        proc = subprocess.Popen(ENDS_WITH_US + [sys.executable, "-m", "lurvo_view",
                                                "--port", str(cam.port)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, DISPLAY=screen.display))
        try:
            window = window_of(screen.display, "lurvo view: 127.0.0.1:%d/img.pgm" % cam.port)
            assert eventually(lambda: children(proc.pid), 20)
            grabbing = children(proc.pid)
            time.sleep(0.3)
            close_by(way, screen, proc, window)
            ended = wait_exit(proc, 10)
        finally:
            end(proc, close_pipes=False)
        out, err = proc.communicate()
    assert (ended, out, err) == (status, b"", b"")
    assert all(gone(pid) for pid in grabbing)
    assert set(os.listdir("/dev/shm")) == shm
