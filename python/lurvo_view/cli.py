"""The command line: python -m lurvo_view [--ip IP] [--port PORT] [--uri URI]
[--save-dir DIR] (or lurvo-view), which opens the window on a camera, or
python -m lurvo_view --recording FOLDER [--save-dir DIR] on a recording."""
from __future__ import print_function

import argparse
import os
import sys

from lurvo_camserver.options import (DEFAULT_HOST, DEFAULT_PATH, DEFAULT_PORT, dotted_quad,
                                     port_number)

MYPY = False
if MYPY:    # for type checkers, which read the type comments (Python 2.7 has no typing)
    from typing import List, Optional  # noqa: F401  (names of the type comments)


def writable_folder(text):
    """A folder that s can save into (an argparse type): a folder the user
    names is checked at the start, not at the first s, long after the
    command was typed."""
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError("%s is not a folder" % text)
    if not os.access(text, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError("%s is not writable" % text)
    return text


def recording_folder(text):
    """A folder of lurvo_record's, with a camN/frames.csv at least (an
    argparse type): checked at the start, before any window."""
    from lurvo_record.layout import CAMERA_NAME, ROWS
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError("%s is not a folder" % text)
    try:
        names = os.listdir(text)
    except OSError as error:
        raise argparse.ArgumentTypeError(str(error))
    if not any(CAMERA_NAME.match(name) and os.path.isfile(os.path.join(text, name, ROWS))
               for name in names):
        raise argparse.ArgumentTypeError("%s is not a recording: no camN/%s in it" % (text, ROWS))
    return text


class CameraOption(argparse.Action):
    """Stores a camera's option and notes it as given, so that one given
    beside --recording is told from one left at its default."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.camera_options = namespace.camera_options + ["/".join(self.option_strings)]


def make_parser(prog=None):
    """The parser; prog None names the program after the command that runs
    it (argparse's way: lurvo-view)."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="A live view of a lurvo camera: its frames as they come, scaled to fit "
                    "the window, and a status line. Keys: r switches between the contrast "
                    "stretch and the full 16-bit range, s saves the frame shown (PNG and "
                    "PGM), q or Escape ends the view. With --recording, a recording's "
                    "frames instead, with their rows: Left and Right step a row, Home and "
                    "End go to the first and the last, Up and Down (or Tab) change the "
                    "camera, space plays at the recorded pace and pauses.")
    parser.add_argument("--ip", type=dotted_quad, default=DEFAULT_HOST, action=CameraOption,
                        help="the camera server's IPv4 address (default %(default)s)")
    parser.add_argument("--port", type=port_number, default=DEFAULT_PORT, action=CameraOption,
                        help="its port (default %(default)s)")
    parser.add_argument("--uri", default=DEFAULT_PATH, action=CameraOption,
                        help="the frame's path (default %(default)s)")
    parser.set_defaults(camera_options=[])
    parser.add_argument("--recording", type=recording_folder, metavar="FOLDER",
                        help="a recording of lurvo_record to look through instead of a camera")
    # No default for argparse to check: a view from a folder the user
    # cannot write to still views, and says so only if s is pressed.
    parser.add_argument("--save-dir", type=writable_folder, metavar="DIR",
                        help="where s saves frames (default: the current folder)")
    return parser


def main(argv=None, prog=None):
    # type: (Optional[List[str]], Optional[str]) -> int
    """Runs the view as the command line argv (default: this process's)
    asks; the exit status.  prog is the name its messages give it."""
    parser = make_parser(prog)
    args = parser.parse_args(argv)
    if args.recording is not None and args.camera_options:
        parser.error("argument %s: not allowed with argument --recording" % args.camera_options[0])
    from lurvo_view import window
    try:
        if args.recording is not None:
            return recording_window(parser, args.recording, args.save_dir or ".")
        return window.main_window(args.ip, args.port, args.uri, args.save_dir or ".")
    except window.tk.TclError as error:     # no display, most often
        print("%s: cannot open a window: %s" % (parser.prog, error), file=sys.stderr)
        return 2
    except (TypeError, ValueError) as error:    # a uri lurvo refuses
        print("%s: %s" % (parser.prog, error), file=sys.stderr)
        return 2


def recording_window(parser, folder, save_dir):
    # type: (argparse.ArgumentParser, str, str) -> int
    """Reads the recording, whose damaged rows stop the program before any
    window opens, and shows it."""
    from lurvo_record import read
    from lurvo_view import playback
    try:
        recording = read(folder)
    except (ValueError, EnvironmentError) as error:
        parser.error("argument --recording: %s" % error)
    return playback.main_window(recording, folder, save_dir)
