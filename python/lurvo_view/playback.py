"""A recording of lurvo_record in the view's window (python -m lurvo_view
--recording FOLDER): camera by camera and grab by grab, each grab's row of
frames.csv in the status line and its frame shown as the live view shows
one (the same scaling, stretch, r, s, q and Escape).

Keys: Left and Right step a row, Home and End go to the camera's first
and last row; Down or Tab goes to the next camera, Up or Shift-Tab to the
previous one, each at the row of the same moment (the last one that
started by then); space plays the rows at the pace they were grabbed,
from their start times (a change of camera plays on at the same moment),
and pauses; a step pauses too.

Stepping goes by every row, failed grabs' too: a failed grab has no frame,
so the picture is empty and the status line gives its failure, and a gap
in a recording is seen where it happened."""
from __future__ import division

import bisect
import time

from lurvo_grab.link import now
from lurvo_record.rows import OK
from lurvo_view.window import TICK_MS, View, run_in_window

NS = 10 ** 9


def clock_time(unix_ns):
    """HH:MM:SS.mmm, local time."""
    seconds, ns = divmod(unix_ns, NS)
    return "%s.%03d" % (time.strftime("%H:%M:%S", time.localtime(seconds)), ns // 10 ** 6)


def frame_numbers(rows):
    """For each row, the index of its frame among the camera's frames (which
    are the `ok` rows' only), or None for a failed grab."""
    numbers, count = [], 0
    for row in rows:
        if row.outcome == OK:
            numbers.append(count)
            count += 1
        else:
            numbers.append(None)
    return numbers


class Playback(object):
    """Where in a recording the view is: a camera, and a row of its
    frames.csv.  Moves stay within the camera's rows."""

    def __init__(self, recording):
        self.cameras = list(recording)
        self.camera, self.row = 0, 0
        self.frame_numbers = [frame_numbers(camera.rows) for camera in self.cameras]
        self.starts = [[row.start_unix_ns for row in camera.rows] for camera in self.cameras]
        firsts = [starts[0] for starts in self.starts if starts]
        self.origin = min(firsts) if firsts else 0      # the recording's first grab

    @property
    def rows(self):
        return self.cameras[self.camera].rows

    def go_to(self, row):
        self.row = max(0, min(row, len(self.rows) - 1))

    def at_end(self):
        return self.row >= len(self.rows) - 1

    def start(self):
        """The current row's start time, None for a camera without rows."""
        return self.starts[self.camera][self.row] if self.rows else None

    def row_at(self, moment):
        """The camera's last row that started by moment (its first if none)."""
        return max(0, bisect.bisect_right(self.starts[self.camera], moment) - 1)

    def switch(self, by):
        """The camera `by` places on, round, at the row of the same moment."""
        moment = self.start()
        self.camera = (self.camera + by) % len(self.cameras)
        self.row = 0 if moment is None else self.row_at(moment)

    def frame(self):
        """The current row's frame (mapped from its file), None for a failed
        grab or a camera without rows.  A damaged file raises ValueError,
        a vanished one OSError."""
        if not self.rows:
            return None
        number = self.frame_numbers[self.camera][self.row]
        return None if number is None else self.cameras[self.camera].frames[number]

    def describe(self):
        """The status line's parts for the current row."""
        camera = self.cameras[self.camera]
        parts = ["%s (camera %d of %d)" % (camera.name, self.camera + 1, len(self.cameras))]
        if not camera.rows:
            return parts + ["no rows"]
        row = camera.rows[self.row]
        parts.append("%s (row %d of %d)" % (grab_text(row), self.row + 1, len(camera.rows)))
        parts.append("%s, +%.3f s, took %.1f ms" % (
            clock_time(row.start_unix_ns), (row.start_unix_ns - self.origin) / NS,
            (row.end_unix_ns - row.start_unix_ns) / 10 ** 6))
        parts.append(outcome_text(row))
        return parts


def grab_text(row):
    """The row's grab number, and its tick in a recording with a rate (a
    tick that found the previous grab still running started none)."""
    text = "no grab" if row.grab is None else "grab %d" % row.grab
    tick = getattr(row, "tick", None)       # the column came with rates
    return text if tick is None else "%s, tick %d" % (text, tick)


def outcome_text(row):
    if row.outcome == OK:
        return "ok: %s page %d" % (row.file, row.page)
    if row.grab is None:                    # no grab to have failed: a missed tick
        return row.outcome
    return "failed: %s" % row.outcome


def handled(action):
    """A key's handler that runs action and ends the key's handling there:
    Tab would move the keyboard focus too."""
    def handler(event):
        action()
        return "break"
    return handler


class RecordingView(View):
    """The view's window on a recording (lurvo_record.read's), from its
    first camera's first row; `folder` is where s saves frames."""

    def __init__(self, root, recording, title, folder="."):
        self.playback = Playback(recording)
        self.playing = None             # (when, the moment of the recording then) while playing
        self.unreadable = None          # why the current row's frame cannot be read
        self._start(root, folder, "lurvo view: recording %s" % title)
        self._bind_keys(root)
        self.show_row()

    def _bind_keys(self, root):
        playback = self.playback
        keys = {"<Key-Left>": lambda: self.move(playback.row - 1),
                "<Key-Right>": lambda: self.move(playback.row + 1),
                "<Key-Home>": lambda: self.move(0),
                "<Key-End>": lambda: self.move(len(playback.rows) - 1),
                "<Key-Up>": lambda: self.switch(-1), "<Key-Down>": lambda: self.switch(1),
                "<Key-Tab>": lambda: self.switch(1), "<Shift-Tab>": lambda: self.switch(-1),
                "<ISO_Left_Tab>": lambda: self.switch(-1),     # Shift-Tab on X11
                "<Key-space>": self.play}
        for key, action in keys.items():
            root.bind(key, handled(action))

    def move(self, row):
        """Goes to a row of the camera, pausing."""
        self.playing = None
        self.playback.go_to(row)
        self.show_row()

    def switch(self, by):
        # Playing goes on: its moment is the recording's, not a camera's.
        self.playback.switch(by)
        self.show_row()

    def play(self):
        """Plays from the current row, or from the first when at the last;
        pauses when playing."""
        if self.playing is not None or not self.playback.rows:
            self.playing = None
        else:
            if self.playback.at_end():
                self.playback.go_to(0)
                self.show_row()
            self.playing = (now(), self.playback.start())
        self._show_status()

    def tick(self):
        """Moves on to the row whose time has come while playing, and comes
        back in TICK_MS; rows whose time passed while one was drawn are
        passed over, so that the pace is the recording's."""
        if self.exit_status is not None:
            return
        if self.playing is not None:
            began, moment = self.playing
            row = self.playback.row_at(moment + int((now() - began) * NS))
            if row > self.playback.row:
                self.playback.go_to(row)
                self.show_row()
            if self.playback.at_end():
                self.playing = None
                self._show_status()
        self.root.after(TICK_MS, self.tick)

    def show_row(self):
        try:
            frame, self.unreadable = self.playback.frame(), None
        except (ValueError, EnvironmentError) as error:     # a damaged or vanished file
            frame, self.unreadable = None, str(error)
        if frame is None:
            self.frame = self.stats = None
            self.photo.blank()          # nothing of the last frame stays
        else:
            self.show(frame)
        self._show_status()

    def source_status(self):
        parts = self.playback.describe()
        if self.unreadable is not None:
            parts.append("cannot read its frame: %s" % self.unreadable)
        if self.playing is not None:
            parts.append("playing")
        return parts

    def close_source(self):
        """Nothing to end: the files' mappings go with the recording."""


def main_window(recording, title, folder):
    """Opens the window on a recording (read()'s) and runs it; the exit
    status."""
    return run_in_window(lambda root: RecordingView(root, recording, title, folder))
