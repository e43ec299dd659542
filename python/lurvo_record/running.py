"""record(), which records in the caller's thread, and Recording, which
records in a thread of its own while the program goes on."""
import contextlib
import os
import signal
import threading

from lurvo_camserver.options import DEFAULT_PATH
from lurvo_record.layout import ignore_file_size_signal
from lurvo_record.session import Session

MYPY = False
if MYPY:    # for type checkers, which read the type comments (Python 2.7 has no typing)
    from typing import Iterable, List, Optional  # noqa: F401  (names of the type comments)
    from lurvo_grab import Grabber  # noqa: F401  (names of the type comments)
    from lurvo_record.session import Counts  # noqa: F401  (names of the type comments)


def in_main_thread():
    main = getattr(threading, "main_thread", None)
    if main is not None:
        return threading.current_thread() is main()
    return threading.current_thread().name == "MainThread"     # Python 2


# The signals that end a recording cleanly when record() runs in the main
# thread, each while it still does what it does by default.
ENDING_SIGNALS = ((signal.SIGINT, "SIGINT", signal.default_int_handler),
                  (signal.SIGTERM, "SIGTERM", signal.SIG_DFL))


@contextlib.contextmanager
def signals_stop(wake):
    """From the main thread: SIGXFSZ ignored, and SIGINT and SIGTERM stop
    the recording (wake.stop) instead of cutting it short, for the call.
    Yields a list that holds the signal received, if any."""
    received = []
    names = dict((signum, name) for signum, name, _ in ENDING_SIGNALS)

    def stop(signum, frame):
        received.append(signum)
        wake.stop(names[signum])
    saved = {}
    if in_main_thread():
        ignore_file_size_signal()
        for signum, _, default in ENDING_SIGNALS:
            if signal.getsignal(signum) is default:
                saved[signum] = signal.signal(signum, stop)
    try:
        yield received
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)


def record(grabbers, folder, seconds=None, frames=None, rate=None, uri=DEFAULT_PATH):
    # type: (Iterable[Grabber], str, Optional[float], Optional[int], Optional[float], str) -> List[Counts]
    """Records every grabber's camera at once into `folder` (made; an
    existing folder must be empty) until `seconds` have passed or every
    camera has `frames` frames written (at least one of the two; whichever
    comes first).  Returns each camera's Counts (frames, failed, bytes,
    missed), in the grabbers' order.

    rate=None grabs each camera back to back, as fast as it answers.
    rate=R grabs all cameras together R times a second on one schedule,
    frame i of every camera started at the same tick: each camera's child
    is asked ahead and starts its grab at the tick itself.  A tick that
    starts no grab on a camera is a row that says why (a missed tick):
    its previous grab still ran, or the recorder came to it too late.
    Every grab is a row of its camera's frames.csv, a failed one too, and
    the recording goes on: a failing camera is asked again after a pause
    that grows while it fails (lurvo_grab's retry_delay, up to a second);
    in rate mode it skips the ticks of that pause, which start no
    grab and have no row.

    The grabbers stay the caller's (to close), free again at the end.
    Called from the main thread, SIGINT (Ctrl-C) and SIGTERM end the
    recording with its files complete, then do what they would have done:
    KeyboardInterrupt is raised, SIGTERM ends the process.  A write that
    fails (a full disk, a file-size limit, an unwritable folder) ends it
    with an OSError that names the file, the files valid up to the last
    whole frame; the children's streams are stopped either way, and the
    files are on the disk."""
    session = Session(grabbers, folder, seconds, frames, rate, uri)
    with signals_stop(session.wake) as received:
        counts = session.run()
    if received:
        if received[0] == signal.SIGINT:
            raise KeyboardInterrupt
        os.kill(os.getpid(), received[0])
    return counts


class Recording(object):
    """A recording that runs in a thread of its own: what record() does
    while the program goes on.  Recording.start() begins it;

        with Recording.start([grabber], "run1", seconds=60) as recording:
            while recording.running:
                print(recording.counts)     # readable at any time
                recording.wait(1.0)

    stop() ends it (at once back to back; in rate mode once the grabs
    asked for are in, each at most a quarter of a second ahead of its
    tick), and so does the end of the `with` block; wait()
    waits for the end and raises the error that ended it, if one did.
    The grabbers are the recording's until it has ended.  Started from
    the main thread, it ignores SIGXFSZ (a file-size limit fails the
    write instead of killing the process); signals are left to the
    program."""

    def __init__(self, session):
        """Made by start()."""
        self._session = session
        self._error = None
        self._thread = threading.Thread(target=self._run, name="lurvo_record")
        self._thread.daemon = True      # a program that ends ends it; its files stay valid

    @classmethod
    def start(cls, grabbers, folder, seconds=None, frames=None, rate=None, uri=DEFAULT_PATH):
        # type: (Iterable[Grabber], str, Optional[float], Optional[int], Optional[float], str) -> Recording
        """Begins a recording as record() takes it, and returns at once;
        a bad argument or a folder that cannot be made raises here."""
        recording = cls(Session(grabbers, folder, seconds, frames, rate, uri))
        if in_main_thread():
            ignore_file_size_signal()
        recording._thread.start()
        return recording

    def _run(self):
        try:
            self._session.run()
        except BaseException as error:      # handed to wait()
            self._error = error

    @property
    def folder(self):
        # type: () -> str
        return self._session.folder

    @property
    def counts(self):
        # type: () -> List[Counts]
        """Each camera's Counts so far, in the grabbers' order."""
        return self._session.counts()

    @property
    def seconds(self):
        # type: () -> float
        """How long it has recorded so far, or did in all (from its start
        to its end, the closing of its files left out)."""
        return self._session.recorded_seconds()

    @property
    def running(self):
        # type: () -> bool
        return self._thread.is_alive()

    @property
    def ended(self):
        # type: () -> Optional[str]
        """How it ended: "seconds", "frames", "stopped" or "error"; None
        while it runs."""
        return None if self.running else self._session.ended

    def stop(self):
        # type: () -> None
        """Asks the recording to end; returns at once (wait() waits)."""
        self._session.wake.stop()

    def wait(self, timeout=None):
        # type: (Optional[float]) -> Optional[List[Counts]]
        """The final counts once the recording has ended (None if it still
        runs after timeout seconds); raises the error that ended it."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            return None
        if self._error is not None:
            raise self._error
        return self.counts

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._thread.join()
        if exc[0] is None:              # else the block's exception is the one to see
            self.wait()
