"""The two ways a recording grabs: back to back (rate None), a stream on
each grabber, or on one schedule (rate R), a grab started on every camera
at each tick.  Each mode's step() does one thing (writes an outcome,
starts a tick, starts a stream again) and returns at once: the session's
loop waits on the mode's links() until its deadline() in between, and
asks ended() before each step."""
from __future__ import division

import collections
import math
import threading

try:
    import queue
except ImportError:                             # Python 2
    import Queue as queue

from lurvo_grab import link, stream
from lurvo_grab.grabber import (HELD, child_of, free_slots, poll_result, release_held,
                                 request_at, result_deadline)
from lurvo_grab.shared import wall_ns
from lurvo_record.rows import LATE, MISSED

# The longest a wait lasts with nothing of the mode's own to wake it.
IDLE_SECONDS = 1.0
# How often a schedule looks whether a write it waits for is done.
WRITTEN_SECONDS = 0.001
# How far ahead of its tick a schedule asks a child for its grab, at the
# most: the child waits for the tick itself, so that this process's own
# delays (another thread's turn, a page cache that holds a write up) do
# not move the start; an end waits for the grabs asked for, so not long.
LEAD_SECONDS = 0.25
# From the children all ready to tick 0: time for its requests to reach
# every child before it, so that the cameras' first grabs start together.
FIRST_TICK_SECONDS = 0.01
# How a recording ends by itself (recording.json's "ended").
SECONDS, FRAMES = "seconds", "frames"


def make(cameras, uri, rate, seconds, frames, failed):
    """The mode; failed() wakes the session's wait when a write of the
    schedule's, in a thread of its own, has failed."""
    if rate is None:
        return BackToBack(cameras, uri, seconds, frames)
    return Paced(cameras, uri, rate, seconds, frames, failed)


def clocks_together():
    """(link.now(), wall_ns()) read at one moment, within a millisecond:
    the ticks are kept on the one clock and written with the other, and
    this process may be held up between two reads.  Tries a few times,
    and takes the closest pair."""
    pairs = []
    for _ in range(5):
        before, wall, after = link.now(), wall_ns(), link.now()
        pairs.append((after - before, (before + after) / 2, wall))
        if after - before < 0.001:
            break
    _, at, wall = min(pairs)
    return at, wall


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
    frame is written from the view its grabber holds for it (HELD), whose
    slot the schedule's thread gives back once written(): a grabber's
    other slots take the next grabs meanwhile, so that the writes may fall
    behind by a few frames and catch up without a tick lost.  The first
    write that fails stops the writing (the rest would fail alike) and
    calls failed(), which wakes the schedule."""

    def __init__(self, failed):
        self.jobs = queue.Queue()
        self.done = collections.deque()     # cameras whose view was written, one a view
        self.error = None
        self.failed = failed
        self.thread = threading.Thread(target=self.run, name="lurvo_record writes")
        self.thread.daemon = True
        self.thread.start()

    def put(self, camera, call, *args):
        """call(*args) in turn; camera, when given, holds a view until then."""
        self.jobs.put((camera, call, args))

    def written(self):
        """The cameras whose views have been written since the last call,
        once for each view."""
        cameras = []
        while self.done:
            cameras.append(self.done.popleft())
        return cameras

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
                if camera is not None:
                    self.done.append(camera)

    def close(self):
        """Waits for every write handed in; the error that stopped them."""
        self.jobs.put(None)
        self.thread.join()
        return self.error


class Paced(object):
    """One schedule for all cameras: tick i at start + i/rate on the
    monotonic clock.  Each camera grabs at the ticks, one grab at a time:
    once its outcome is taken, the next grab is asked of its child ahead
    of its tick (up to LEAD_SECONDS ahead), and the child starts it at the
    tick itself (request_at), so that the start keeps to the tick however
    late this process runs then.  The ticks a camera's grab cannot start
    at are rows that say why, after that grab's row (a camera's rows go in
    tick order): its previous grab was still running then, or it had
    ended but the recorder took it too late (a tick whose next one is due
    too is no longer started).  A camera that failed skips the ticks of
    its pause (retry_delay of its failures in a row): those start no grab
    and have no row.  The end (its seconds, its frames, a stop) asks for
    no more grabs; those asked for before it are taken and written.  The
    rows and pages are written by Writes, in the order the outcomes are
    taken; a camera's frames are counted as they are taken, for an end by
    `frames`.

    The schedule, and its seconds, start once every grabber's child is
    ready: a child that is still starting (a fresh interpreter importing
    NumPy and lurvo, a few hundred milliseconds) would miss the first
    ticks for that alone.  Tick 0 comes FIRST_TICK_SECONDS later, so that
    its requests reach every child before it."""

    def __init__(self, cameras, uri, rate, seconds, frames, failed):
        self.cameras = cameras
        self.writes = Writes(failed)
        self.taken = [0] * len(cameras)     # each camera's frames taken
        self.uri = uri
        self.period = 1 / rate
        # The ticks that fall within its seconds: seconds times rate, up
        # (the margin: a product that floating point puts a hair above a
        # whole number is that number); a stop makes it those passed.
        self.end_tick = None if seconds is None else int(math.ceil(seconds * rate - 1e-9))
        self.frames = frames
        self.start_at = self.start_ns = None
        self.next_tick = [0] * len(cameras)     # each camera's next grab's tick
        self.ended_ns = [0] * len(cameras)      # each camera's last grab's end (wall)
        self.pending = {}               # camera index: the tick of its running grab
        self.reason = None

    def tick_at(self, tick):
        return self.start_at + tick * self.period

    def tick_ns(self, tick):
        """The tick's moment on the wall clock, as the rows' times are."""
        return self.start_ns + int(round(tick * self.period * 1e9))

    def has_all(self, i):
        return self.frames is not None and self.taken[i] >= self.frames

    def done(self, i):
        """Whether camera i grabs no more (none running)."""
        return i not in self.pending and (self.has_all(i) or self.past_end(self.next_tick[i]))

    def past_end(self, tick):
        return self.end_tick is not None and tick >= self.end_tick

    def ended(self, stop_reason):
        if self.writes.error is not None:
            raise self.writes.error
        if self.reason is None:
            if stop_reason:
                self.reason = stop_reason
                passed = self.passed()
                self.end_tick = passed if self.end_tick is None else min(self.end_tick, passed)
            elif self.start_at is not None and all(map(self.done, range(len(self.cameras)))):
                everything = all(map(self.has_all, range(len(self.cameras))))
                self.reason = FRAMES if everything else SECONDS
        return self.reason if self.pending == {} else None

    def passed(self):
        """How many ticks have come."""
        if self.start_at is None:
            return 0
        return max(0, int(math.floor((link.now() - self.start_at) / self.period)) + 1)

    def links(self):
        if self.start_at is None:
            return live(self.starting())
        return live([child_of(self.cameras[i].grabber) for i in self.pending])

    def starting(self):
        """The children that have not said they are ready (a lost one is
        left to the first request, which starts another)."""
        children = live([child_of(c.grabber) for c in self.cameras])
        return [child for child in children if child.ready_at is None]

    def wants(self, i):
        """Whether camera i's next grab is still to be asked for."""
        return self.reason is None and not self.done(i) and i not in self.pending

    def due(self, i):
        """Whether camera i's next grab is to be asked for now."""
        return link.now() >= self.tick_at(self.next_tick[i]) - LEAD_SECONDS

    def deadline(self):
        times = [link.now() + IDLE_SECONDS] + [
            result_deadline(self.cameras[i].grabber) for i in self.pending]
        if self.start_at is not None:
            wanting = [i for i in range(len(self.cameras)) if self.wants(i)]
            times += [self.tick_at(self.next_tick[i]) - LEAD_SECONDS for i in wanting]
            if any(map(self.due, wanting)):             # waits for a slot written
                times.append(link.now() + WRITTEN_SECONDS)
        return min(times)

    def step(self):
        if self.start_at is None:
            return self.start_schedule()
        self.give_back_written()
        for i in list(self.pending):
            if self.take(i):
                return True
        for i in range(len(self.cameras)):
            if self.wants(i) and self.due(i) and free_slots(self.cameras[i].grabber):
                self.request(i)
                return True
        return link.NOT_YET

    def give_back_written(self):
        for i in self.writes.written():
            release_held(self.cameras[i].grabber)

    def take(self, i):
        """Hands camera i's outcome to the writes if it has come; whether
        it did."""
        camera = self.cameras[i]
        try:
            answer = poll_result(camera.grabber, HELD)
        except Exception as error:              # get_frame's, or a lost child's
            answer = error
        if answer is link.NOT_YET:
            return False
        if not isinstance(answer, Exception):
            self.taken[i] += 1
        camera.taken(answer)
        times = camera.times()
        tick = self.pending.pop(i)
        self.writes.put(None if isinstance(answer, Exception) else i,
                        camera.store, answer, tick, times)
        self.ended_ns[i] = times[1]
        self.next_tick[i] = tick + 1
        self.skip_passed(i)
        return True

    def skip_passed(self, i):
        """Moves camera i's next tick past those it can no longer start at,
        each a row: missed when its last grab still ran at the tick, late
        when the recorder came to it after its next tick was due too; and
        past the ticks of the pause after a failure, which have none."""
        camera = self.cameras[i]
        tick, now = self.next_tick[i], link.now()
        while not self.past_end(tick) and not self.has_all(i):
            at, at_ns = self.tick_at(tick), self.tick_ns(tick)
            if at_ns < self.ended_ns[i]:
                self.writes.put(None, camera.miss, tick, at_ns, MISSED)
            elif now >= self.tick_at(tick + 1):
                if at >= camera.resume_at:
                    self.writes.put(None, camera.miss, tick, at_ns, LATE)
            elif at >= camera.resume_at:
                break                           # to come, or only just passed
            tick += 1
        self.next_tick[i] = tick

    def request(self, i):
        """Asks camera i for its grab at its next tick, unless that has
        passed meanwhile (then the ticks passed are rows)."""
        self.skip_passed(i)
        if not self.wants(i) or link.now() < self.tick_at(self.next_tick[i]) - LEAD_SECONDS:
            return
        camera, tick = self.cameras[i], self.next_tick[i]
        try:
            request_at(camera.grabber, self.uri, self.tick_at(tick))
            self.pending[i] = tick
        except RuntimeError as error:           # the child died before it
            camera.taken(error)
            times = camera.times()
            self.writes.put(None, camera.store, error, tick, times)
            self.ended_ns[i] = times[1]
            self.next_tick[i] = tick + 1

    def start_schedule(self):
        """Starts it once the children are ready, else NOT_YET."""
        for child in self.starting():
            try:
                child.pump()                    # takes in READY
            except RuntimeError:
                pass                            # lost: the first request starts another
        if self.starting():
            return link.NOT_YET
        at, wall = clocks_together()
        self.start_at = at + FIRST_TICK_SECONDS
        self.start_ns = wall + int(FIRST_TICK_SECONDS * 1e9)
        return True

    def stop(self):
        """Every write handed in done; then the grabs still running (after
        an error) taken and let go, so that the grabbers the caller gets
        back have none pending.  The error of a write that failed, if any.
        The writes first: a grab let go hands out the grabber's next slot,
        and the view being written would be the child's again."""
        error = self.writes.close()
        self.give_back_written()
        for i in list(self.pending):
            try:
                self.cameras[i].grabber.result()
            except Exception:
                pass                            # its row is lost with the recording's end
        self.pending = {}
        return error
