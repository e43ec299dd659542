"""One recording from its folder made to its files closed: the cameras'
writers and counters, recording.json, and the loop that both record() and
a started Recording run (the ways of grabbing are in modes.py)."""
import collections
import errno
import fcntl
import math
import os
import threading
import time

import lurvo
from lurvo_grab import arguments, link
from lurvo_grab.grabber import address_of, grab_times, retry_delay
from lurvo_grab.many import distinct
from lurvo_grab.shared import wall_ns
from lurvo_record import layout, modes
from lurvo_record.layout import CameraWriter, camera_folder, write_description


class Counts(collections.namedtuple("Counts", "frames failed bytes missed")):
    """A camera's counters: frames written, grabs failed, bytes written
    (its files, rows included) and ticks missed (rate mode)."""
    __slots__ = ()


# How a recording ended, besides modes.SECONDS and modes.FRAMES, as
# recording.json and Recording.ended say it.
STOPPED, ERROR = "stopped", "error"


class Camera(object):
    """A grabber's part of a recording: its writer, its counters, and the
    pause after failures in a row."""

    def __init__(self, grabber, writer):
        self.grabber = grabber
        self.writer = writer
        self.frames = self.failed = self.missed = 0
        self.failures = 0               # in a row
        self.resume_at = 0.0            # link.now() before which it is not asked again

    def counts(self):
        return Counts(self.frames, self.failed, self.writer.bytes, self.missed)

    def write(self, answer, tick=None):
        """Writes what the grabber handed out last, a frame (a view, written
        from where it lies) or a failed grab's exception, with its times as
        the child took them."""
        self.taken(answer)
        self.store(answer, tick, self.times())

    def taken(self, answer):
        """Keeps the pause after failures in a row up to date, as the
        outcome is taken: the next grab is asked for, or not, by it before
        the outcome's row is written (a schedule writes in a thread of its
        own)."""
        if isinstance(answer, Exception):
            self.failures += 1
            self.resume_at = link.now() + retry_delay(self.failures)
        else:
            self.failures = 0

    def times(self):
        """The times of the outcome the grabber handed out last; an
        exception raised in the parent (a lost child) gets the parent's."""
        now = wall_ns()
        return grab_times(self.grabber) or (now, now)

    def store(self, answer, tick, times):
        """write(), with the times taken when the outcome was handed out."""
        start, end = times
        if isinstance(answer, Exception):
            self.writer.failed(answer, start, end, tick)
            self.failed += 1
        else:
            self.writer.add(answer, start, end, tick)
            self.frames += 1

    def miss(self, tick, at_ns, outcome):
        self.writer.missed(tick, at_ns, outcome)
        self.missed += 1


class Wake(object):
    """A pipe that ends a recording's wait from another thread or a
    signal handler: stop(reason) writes to it, and the loop's poll on it
    returns.  Once closed (the recording over), stop() does nothing: the
    descriptors' numbers may be another file's by then.  A stop() that
    finds the lock taken leaves the pipe alone: a close is under way (a
    lock waited for could be held by the very code a signal handler
    interrupted)."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        for fd in (self.read_end, self.write_end):      # Python 2's pipes are inherited
            fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.fcntl(fd, fcntl.F_GETFD) | fcntl.FD_CLOEXEC)
        fcntl.fcntl(self.write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        self.reason = None
        self.closed = False
        self.lock = threading.Lock()

    def fileno(self):
        return self.read_end

    def stop(self, reason=STOPPED):
        """Never blocks, so a signal handler can call it at any moment."""
        if self.reason is None:
            self.reason = reason
        if not self.lock.acquire(False):
            return
        try:
            if not self.closed:
                os.write(self.write_end, b"x")
        except OSError as e:            # full: a byte there wakes it already
            if e.errno != errno.EAGAIN:
                raise
        finally:
            self.lock.release()

    def close(self):
        with self.lock:
            self.closed = True
            os.close(self.read_end)
            os.close(self.write_end)


def check_arguments(grabbers, seconds, frames, rate, uri):
    grabbers = distinct(grabbers)
    if not grabbers:
        raise ValueError("a recording needs a grabber at least")
    if seconds is None and frames is None:
        raise ValueError("a recording needs seconds or frames (or both) to end")
    for name, value in (("seconds", seconds), ("rate", rate)):
        if value is not None and not (value > 0 and not math.isinf(value)):
            raise ValueError("%s must be a positive number, not %r" % (name, value))
    if frames is not None and (int(frames) != frames or frames < 1):
        raise ValueError("frames must be a whole number of 1 or more, not %r" % (frames,))
    arguments.uri_bytes(uri)            # a uri get_frame refuses: here, not at each grab
    if any(g.pending for g in grabbers):
        raise ValueError("a grabber has a grab pending: take it with result() first")
    return grabbers


def new_folder(folder):
    """Makes the folder (and those above it); an empty one is taken."""
    if os.path.isdir(folder):
        if os.listdir(folder):
            raise ValueError("%s holds files: a recording goes into a new or empty folder"
                             % folder)
    else:
        os.makedirs(folder)


def package_version():
    """The installed lurvo package's version (setup.py's), or None: from
    a checkout that was not installed, and on Pythons before 3.8, which
    have no light way to read it."""
    try:
        from importlib import metadata
        return metadata.version("lurvo")
    except ImportError:                 # PackageNotFoundError too: not installed
        return None


def utc_text(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10 ** 9)) + ".%06dZ" % (
        ns % 10 ** 9 // 1000)


class Session(object):
    """A recording made ready: its folder, writers and recording.json;
    run() records, in the thread that calls it."""

    def __init__(self, grabbers, folder, seconds, frames, rate, uri):
        grabbers = check_arguments(grabbers, seconds, frames, rate, uri)
        new_folder(folder)
        self.folder = folder
        self.seconds, self.frames, self.rate, self.uri = seconds, frames, rate, uri
        self.cameras = []
        try:
            for i, grabber in enumerate(grabbers):
                # The limit read here, not bound at import: the tests lower it.
                writer = CameraWriter(camera_folder(folder, i), layout.FILE_LIMIT)
                self.cameras.append(Camera(grabber, writer))
            self.description = self.describe()
            write_description(folder, self.description)
        except BaseException:
            self.close_writers()
            raise
        self.wake = Wake()
        self.ended = None
        self.started_at = self.ended_at = None

    def describe(self):
        start = wall_ns()
        cameras = [dict(zip(("name", "ip", "port"), ["cam%d" % i] + list(address_of(c.grabber))))
                   for i, c in enumerate(self.cameras)]
        uri = arguments.uri_bytes(self.uri).decode("utf-8", "replace")
        return {"cameras": cameras, "uri": uri, "rate": self.rate, "seconds": self.seconds,
                "frames": self.frames, "start_unix_ns": start, "start_utc": utc_text(start),
                "lurvo_version": lurvo.__version__, "package_version": package_version(),
                "complete": False}

    def counts(self):
        return [camera.counts() for camera in self.cameras]

    def recorded_seconds(self):
        """How long it has recorded, up to its end (its files' closing left out)."""
        if self.started_at is None:
            return 0.0
        return (self.ended_at or link.now()) - self.started_at

    def run(self):
        """Records until the end asked for, a stop() or an error; the
        counts.  The files are closed, on the disk, either way."""
        mode = None
        self.started_at = link.now()
        try:
            mode = modes.make(self.cameras, self.uri, self.rate, self.seconds, self.frames,
                              lambda: self.wake.stop(ERROR))
            while self.ended is None:
                # Each wait ends at the next thing done: the children,
                # whose links a lost one changes, are looked up again.
                link.wait(lambda: self.step(mode), mode.links() + [self.wake], mode.deadline)
        except BaseException as error:
            self.finish(mode, error)
            raise
        self.finish(mode, None)
        return self.counts()

    def step(self, mode):
        """One thing done (True), or NOT_YET; sets `ended` at the end."""
        self.ended = mode.ended(self.wake.reason)
        if self.ended:
            self.ended_at = link.now()
            return True
        return mode.step()

    def finish(self, mode, error):
        """Stops the children, closes the files and completes
        recording.json.  Raises the first error on the way when none
        ended the recording (else that one is the error to see)."""
        late = None
        try:
            if mode is not None:
                # A write that failed while the mode let go of its grabs
                # is the recording's error, as one during it would be.
                late = mode.stop()
        finally:
            self.wake.close()
            closing = self.close_writers()
        closing = late or closing
        failure = error or closing
        self.ended = ERROR if failure else self.ended
        self.ended_at = self.ended_at or link.now()
        end = wall_ns()
        self.description.update(
            complete=True, ended=self.ended, end_unix_ns=end, end_utc=utc_text(end),
            # Tick i of a schedule was due at this plus i / rate: how late a
            # grab started is its row's start less that.
            first_tick_unix_ns=None if mode is None else mode.start_ns,
            error=None if failure is None else "%s" % (failure,),
            counts=[dict(c._asdict(), name="cam%d" % i) for i, c in enumerate(self.counts())])
        try:
            write_description(self.folder, self.description)
        except OSError as e:
            closing = closing or e
        if error is None and closing is not None:
            raise closing

    def close_writers(self):
        """Closes every camera's writer; the first error, or None."""
        first = None
        for camera in self.cameras:
            try:
                camera.writer.close()
            except OSError as e:
                first = first or e
        return first
