"""The two ways a recording grabs: back to back (rate None), a stream on
each grabber, or on one schedule (rate R), a grab started on every camera
at each tick.  Each mode's step() does one thing (writes an outcome,
starts a tick, starts a stream again) and returns at once: the session's
loop waits on the mode's links() until its deadline() in between, and
asks ended() before each step."""
from __future__ import division

import math
import threading

try:
    import queue
except ImportError:                             # Python 2
    import Queue as queue

from lurvo_grab import link, stream
from lurvo_grab.grabber import child_of, poll_result, result_deadline
from lurvo_grab.shared import wall_ns
from lurvo_record.rows import LATE, MISSED

# The longest a wait lasts with nothing of the mode's own to wake it.
IDLE_SECONDS = 1.0
# How often a schedule looks whether a write it waits for is done.
WRITTEN_SECONDS = 0.001
# How a recording ends by itself (recording.json's "ended").
SECONDS, FRAMES = "seconds", "frames"


def make(cameras, uri, rate, seconds, frames, failed):
    """The mode; failed() wakes the session's wait when a write of the
    schedule's, in a thread of its own, has failed."""
    if rate is None:
        return BackToBack(cameras, uri, seconds, frames)
    return Paced(cameras, uri, rate, seconds, frames, failed)


def live(links):
    """The links whose socket is open, for a poll."""
    return [one for one in links if one is not None and not one.lost]


def has_all(camera, frames):
    return frames is not None and camera.frames >= frames


class BackToBack(object):
    """A stream on each grabber (every outcome in order, views into its
    slots, failures yielded), taken round robin so that no camera waits
    behind another, each outcome written as it comes while the child grabs
    the next into another slot.  A lost child is a failed grab's row, and
    its stream starts again after the pause that failures in a row earn.
    A camera that has its frames has its stream stopped; the others go on."""

    def __init__(self, cameras, uri, seconds, frames):
        self.cameras = cameras
        self.uri = uri
        self.frames = frames
        # (FrameStream, its steps) while it runs; each starts at its first step
        self.streams = [None] * len(cameras)
        self.stopping = []                        # (FrameStream, steps, link) asked to stop
        self.turn = 0
        self.end_at = None if seconds is None else link.now() + seconds
        self.start_ns = None                      # no schedule, no first tick

    def start(self, i):
        frames = self.cameras[i].grabber.frames(self.uri, view=True, on_error="yield")
        self.streams[i] = (frames, stream.steps(frames))

    def ended(self, stop_reason):
        if stop_reason:
            return stop_reason
        if self.end_at is not None and link.now() >= self.end_at:
            return SECONDS
        if all(has_all(c, self.frames) for c in self.cameras):
            return FRAMES
        return None

    def links(self):
        """Those of the running streams and of those asked to stop (an
        idle child's socket could show end of file, which would wake every
        wait at once)."""
        return live([child_of(c.grabber) for c, running in zip(self.cameras, self.streams)
                     if running] + [child for _, _, child in self.stopping])

    def deadline(self):
        times = [link.now() + IDLE_SECONDS] + [steps.deadline() for _, steps, _ in self.stopping]
        times += [running[1].deadline() for running in self.streams if running]
        times += [c.resume_at for c, running in zip(self.cameras, self.streams)
                  if not running and not has_all(c, self.frames)]
        return min(times + ([self.end_at] if self.end_at is not None else []))

    def step(self):
        self.stopping = [s for s in self.stopping if not self.stopped(s)]
        for k in range(len(self.cameras)):
            i = (self.turn + k) % len(self.cameras)
            if self.step_camera(i):
                self.turn = i + 1
                return True
        return link.NOT_YET

    def step_camera(self, i):
        """Whether camera i had something to do."""
        camera = self.cameras[i]
        if has_all(camera, self.frames):
            return False
        if self.streams[i] is None:
            if link.now() < camera.resume_at:
                return False
            try:
                self.start(i)
            except RuntimeError as error:       # no child could start
                camera.write(error)
            return True
        try:
            answer = self.streams[i][1].step()
        except RuntimeError as lost:            # the child died or hung
            self.streams[i] = None
            camera.write(lost)
            return True
        if answer is link.NOT_YET:
            return False
        if answer is stream.END:                # ended under us: start it again
            self.streams[i] = None
            return True
        camera.write(answer)
        if has_all(camera, self.frames):
            self.stop_stream(i)
        return True

    def stop_stream(self, i):
        running, self.streams[i] = self.streams[i], None
        if not self.stopped(running):
            self.stopping.append(running + (child_of(self.cameras[i].grabber),))

    @staticmethod
    def stopped(running):
        """Asks the stream to stop, without waiting; whether it has."""
        try:
            return running[1].stop_step() is True
        except RuntimeError:                    # the child is gone: stopped too
            return True

    def stop(self):
        """Every stream stopped: asked all at once, then waited for (each
        bounded), so that the children finish their grabs side by side."""
        for i, running in enumerate(self.streams):
            if running:
                self.stop_stream(i)
        for frames, _, _ in self.stopping:
            try:
                frames.close()
            except RuntimeError:                # the child is gone: stopped too
                pass
        self.stopping = []


class Writes(object):
    """A schedule's writes, done in a thread of their own in the order
    they are handed in, so that a tick never waits for one: a page is
    megabytes, and the page cache's writeback can hold a write up for tens
    of milliseconds (the file writes release the interpreter lock).  A
    camera has one outcome here at the most: its next is not taken (the
    grabber's view of it would replace this one's) until this one is
    written.  The first write that fails stops the writing (the rest
    would fail alike) and calls failed(), which wakes the schedule."""

    def __init__(self, failed):
        self.jobs = queue.Queue()
        self.holding = set()            # cameras whose outcome is here
        self.error = None
        self.failed = failed
        self.thread = threading.Thread(target=self.run, name="lurvo_record writes")
        self.thread.daemon = True
        self.thread.start()

    def put(self, camera, call, *args):
        """call(*args) in turn; camera, when given, holds a view until then."""
        if camera is not None:
            self.holding.add(camera)
        self.jobs.put((camera, call, args))

    def holds(self, camera):
        return camera in self.holding

    def run(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            camera, call, args = job
            try:
                if self.error is None:
                    call(*args)
            except BaseException as error:      # handed to the schedule
                self.error = error
                self.failed()
            finally:
                self.holding.discard(camera)

    def close(self):
        """Waits for every write handed in; the error that stopped them."""
        self.jobs.put(None)
        self.thread.join()
        return self.error


class Paced(object):
    """One schedule for all cameras: tick i at start + i/rate on the
    monotonic clock.  At each tick a grab starts on every camera that has
    none running (request()); a camera whose grab still runs gets a
    missed-tick row instead (after that grab's row: a camera's rows go in
    tick order), and so does every camera at a tick that the recorder came
    to too late (start_tick).  Between ticks the outcomes are taken as
    they come (views) and written.  A camera that failed skips the ticks
    of its pause (retry_delay of its failures in a row): those start no
    grab and have no row.  The end (its seconds, its frames, a stop)
    starts no more ticks; the grabs started before it are taken and
    written.  The rows and pages are written by Writes, in the order the
    outcomes are taken; a camera's frames are counted as they are taken,
    for an end by `frames`.

    The schedule, and its seconds, start once every grabber's child is
    ready: a child that is still starting (a fresh interpreter importing
    NumPy and lurvo, a few hundred milliseconds) would miss the first
    ticks for that alone."""

    def __init__(self, cameras, uri, rate, seconds, frames, failed):
        self.cameras = cameras
        self.writes = Writes(failed)
        self.taken = [0] * len(cameras)     # each camera's frames taken
        self.uri = uri
        self.period = 1 / rate
        # The ticks that fall within its seconds: seconds times rate, up
        # (the margin: a product that floating point puts a hair above a
        # whole number is that number).
        self.ticks = None if seconds is None else int(math.ceil(seconds * rate - 1e-9))
        self.frames = frames
        self.start_at = self.start_ns = None
        self.tick = 0                   # the next one
        self.pending = {}               # camera index: the tick of its running grab
        # camera index: the (tick, time) its running grab missed, written
        # after that grab's row, so that a camera's rows go in tick order
        self.missed = dict((i, []) for i in range(len(cameras)))
        self.reason = None

    def tick_at(self, tick):
        return self.start_at + tick * self.period

    def has_all(self, i):
        return self.frames is not None and self.taken[i] >= self.frames

    def ended(self, stop_reason):
        if self.writes.error is not None:
            raise self.writes.error
        if self.reason is None:
            if stop_reason:
                self.reason = stop_reason
            elif self.ticks is not None and self.tick >= self.ticks:
                self.reason = SECONDS           # every tick of its seconds started
            elif all(self.has_all(i) for i in range(len(self.cameras))):
                self.reason = FRAMES
        return self.reason if self.pending == {} else None

    def links(self):
        if self.start_at is None:
            return live(self.starting())
        # Not those whose outcome waits for their last one's write: their
        # sockets would wake every wait until it is done (deadline()).
        return live([child_of(self.cameras[i].grabber) for i in self.pending
                     if not self.writes.holds(i)])

    def starting(self):
        """The children that have not said they are ready (a lost one is
        left to the first request, which starts another)."""
        children = live([child_of(c.grabber) for c in self.cameras])
        return [child for child in children if child.ready_at is None]

    def deadline(self):
        times = [link.now() + IDLE_SECONDS] + [
            result_deadline(self.cameras[i].grabber) for i in self.pending]
        if self.reason is None and self.start_at is not None:
            times.append(self.tick_at(self.tick))
        if any(self.writes.holds(i) for i in self.pending):
            times.append(link.now() + WRITTEN_SECONDS)
        return min(times)

    def step(self):
        if self.start_at is None:
            return self.start_schedule()
        if self.reason is None and link.now() >= self.tick_at(self.tick):
            self.start_tick()
            return True
        for i in list(self.pending):
            if self.take(i):
                return True
        return link.NOT_YET

    def take(self, i):
        """Hands camera i's outcome to the writes if it has come and its
        last one is written; whether it did."""
        if self.writes.holds(i):
            return False
        camera = self.cameras[i]
        try:
            answer = poll_result(camera.grabber, True)
        except Exception as error:              # get_frame's, or a lost child's
            answer = error
        if answer is link.NOT_YET:
            return False
        if not isinstance(answer, Exception):
            self.taken[i] += 1
        camera.taken(answer)
        self.writes.put(i, camera.store, answer, self.pending.pop(i), camera.times())
        for tick, at_ns in self.missed[i]:
            self.writes.put(None, camera.miss, tick, at_ns, MISSED)
        self.missed[i] = []
        return True

    def start_schedule(self):
        """Starts it once the children are ready, else NOT_YET."""
        for child in self.starting():
            try:
                child.pump()                    # takes in READY
            except RuntimeError:
                pass                            # lost: the first request starts another
        if self.starting():
            return link.NOT_YET
        self.start_at, self.start_ns = link.now(), wall_ns()
        return True

    def start_tick(self):
        """Starts a grab on every camera that wants one, or writes why not.
        A tick taken up so late that the next one is due too (the process
        was not run in time) starts none: the next one follows at once,
        its grabs closer to their moment."""
        tick, self.tick = self.tick, self.tick + 1
        at = self.tick_at(tick)
        at_ns = self.start_ns + int(round((at - self.start_at) * 1e9))
        late = link.now() >= self.tick_at(self.tick)
        for i, camera in enumerate(self.cameras):
            # An outcome that has come (the loop was busy) is no running grab.
            running = i in self.pending and not self.take(i)
            wants = not self.has_all(i) and at >= camera.resume_at
            if running:
                self.missed[i].append((tick, at_ns))
            elif late and wants:
                self.writes.put(None, camera.miss, tick, at_ns, LATE)
            elif wants:
                try:
                    camera.grabber.request(self.uri)
                    self.pending[i] = tick
                except RuntimeError as error:   # the child died before it
                    camera.taken(error)
                    self.writes.put(None, camera.store, error, tick, camera.times())

    def stop(self):
        """Every write handed in done; then the grabs still running (after
        an error) taken and let go, so that the grabbers the caller gets
        back have none pending.  The error of a write that failed, if any.
        The writes first: a grab let go hands out the grabber's next slot,
        and the view being written would be the child's again."""
        error = self.writes.close()
        for i in list(self.pending):
            try:
                self.cameras[i].grabber.result()
            except Exception:
                pass                            # its row is lost with the recording's end
        self.pending = {}
        return error
