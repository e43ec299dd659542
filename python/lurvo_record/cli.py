"""The command line: python -m lurvo_record -o FOLDER [--seconds S]
[--frames N] [--rate R] [--uri URI] IP:PORT... (or lurvo-record).

Exit status: 0 when the recording ended as asked (its seconds or its
frames), 130 after Ctrl-C (SIGINT) and 143 after SIGTERM, its files
complete either way; 1 when it could not record (the folder cannot be
made or is not empty, a write failed: a full disk, a file-size limit),
said in one line on stderr; 2 for a bad argument (argparse's usage)."""
from __future__ import division, print_function

import argparse
import signal
import sys

from lurvo_camserver.options import DEFAULT_PATH, dotted_quad, port_number, positive
from lurvo_grab import Grabber
from lurvo_grab.link import now
from lurvo_record.running import Recording

MYPY = False
if MYPY:    # for type checkers, which read the type comments (Python 2.7 has no typing)
    from typing import List, Optional, Tuple  # noqa: F401  (names of the type comments)

# How often the status lines are written again.
STATUS_SECONDS = 0.5
SIGNAL_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}
SIGNAL_NAMES = {signal.SIGINT: "SIGINT (Ctrl-C)", signal.SIGTERM: "SIGTERM"}
ENDINGS = {"seconds": "its seconds passed", "frames": "every camera has its frames"}
MB = 1e6


def camera_address(text):
    # type: (str) -> Tuple[str, int]
    """IP:PORT (an argparse type)."""
    ip, colon, port = text.rpartition(":")
    if not colon:
        raise argparse.ArgumentTypeError("%r is not IP:PORT, such as 127.0.0.1:5557" % text)
    return dotted_quad(ip), port_number(port)


def make_parser(prog=None):
    """The parser; prog None names the program after the command that runs
    it (argparse's way: lurvo-record)."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Records lurvo cameras, all at once, into FOLDER: each camera's frames "
                    "as pages of 16-bit TIFF files and a row a grab in frames.csv, until "
                    "--seconds have passed or every camera has --frames frames. Ctrl-C "
                    "ends it early with its files complete.")
    parser.add_argument("cameras", nargs="+", type=camera_address, metavar="IP:PORT",
                        help="a camera server's address; camK follows their order")
    parser.add_argument("-o", "--output", required=True, metavar="FOLDER",
                        help="the recording's folder: made, or empty")
    parser.add_argument("--seconds", type=positive(float, "a number of seconds"),
                        help="stop after S seconds")
    parser.add_argument("--frames", type=positive(int, "a whole number"), metavar="N",
                        help="stop once every camera has N frames")
    parser.add_argument("--rate", type=positive(float, "a number of grabs a second"),
                        metavar="R", help="grab all cameras together R times a second "
                        "(default: each back to back, as fast as it answers)")
    parser.add_argument("--uri", default=DEFAULT_PATH,
                        help="the frame's path (default %(default)s)")
    return parser


def error_text(error):
    """One line: an OSError as `file: what`, others as their text."""
    if isinstance(error, EnvironmentError) and error.strerror:
        return "%s: %s" % (error.filename, error.strerror) if error.filename else error.strerror
    return "%s" % (error,)


def main(argv=None, prog=None):
    # type: (Optional[List[str]], Optional[str]) -> int
    """Records as the command line argv (default: this process's) asks;
    the exit status.  prog is the name its messages give it."""
    parser = make_parser(prog)
    args = parser.parse_args(argv)
    if args.seconds is None and args.frames is None:
        parser.error("give --seconds, --frames or both: when the recording ends")
    grabbers = []
    try:
        grabbers.extend(Grabber(ip, port) for ip, port in args.cameras)
        recording = Recording.start(grabbers, args.output, args.seconds, args.frames,
                                    args.rate, args.uri)
        received = follow(recording, args)
        counts = recording.wait()
    except (EnvironmentError, ValueError) as error:
        print("%s: %s" % (parser.prog, error_text(error)), file=sys.stderr)
        return 1
    except KeyboardInterrupt:           # before the recording began
        return SIGNAL_STATUS[signal.SIGINT]
    finally:
        for grabber in grabbers:
            grabber.close()
    ended = SIGNAL_NAMES.get(received, ENDINGS.get(recording.ended, recording.ended))
    print(summary(args, recording.folder, counts, recording.seconds, ended))
    return SIGNAL_STATUS.get(received, 0)


def follow(recording, args):
    """Waits for the end, with live status lines on a terminal; SIGINT
    and SIGTERM stop the recording (files complete) meanwhile.  The
    signal received, if any."""
    received = []

    def stop(signum, frame):
        received.append(signum)
        recording.stop()
    saved = dict((signum, signal.signal(signum, stop)) for signum in SIGNAL_STATUS)
    try:
        status = Status(args, recording) if sys.stderr.isatty() else None
        while recording.wait(STATUS_SECONDS) is None:
            if status:
                status.show()
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)
    return received[0] if received else None


def camera_names(args):
    return ["cam%d %s:%d" % (i, ip, port) for i, (ip, port) in enumerate(args.cameras)]


class Status(object):
    """A line a camera on the terminal, written over every STATUS_SECONDS:
    frames, frames and megabytes a second since the last, failures,
    missed ticks, and what is left."""

    def __init__(self, args, recording):
        self.args = args
        self.recording = recording
        self.last_time = now()
        self.last = recording.counts
        self.lines = 0

    def show(self):
        counts, at = self.recording.counts, now()
        spent = max(at - self.last_time, 1e-9)
        lines = ["%s  %d frames  %.1f/s  %.1f MB/s  %d failed  %d missed  %s" % (
            name, c.frames, (c.frames - old.frames) / spent, (c.bytes - old.bytes) / MB / spent,
            c.failed, c.missed, self.left(c))
            for name, c, old in zip(camera_names(self.args), counts, self.last)]
        up = "\x1b[%dA" % self.lines if self.lines else ""
        sys.stderr.write(up + "".join("\r\x1b[K" + line + "\n" for line in lines))
        sys.stderr.flush()
        self.lines, self.last, self.last_time = len(lines), counts, at

    def left(self, counts):
        if self.args.seconds is not None:
            return "%.0f s left" % max(0, self.args.seconds - self.recording.seconds)
        return "%d frames left" % max(0, self.args.frames - counts.frames)


def summary(args, folder, counts, seconds, ended):
    """What the recording holds, a line a camera after one for the whole."""
    lines = ["%s: %.1f s, ended: %s" % (folder, seconds, ended)]
    for name, c in zip(camera_names(args), counts):
        lines.append("%s: %d frames (%.1f/s), %d failed, %d missed ticks, %.1f MB"
                     % (name, c.frames, c.frames / seconds, c.failed, c.missed, c.bytes / MB))
    return "\n".join(lines)
