"""The command line: python -m lurvo_view [--ip IP] [--port PORT] [--uri URI]
[--save-dir DIR] (or lurvo-view), which opens the window."""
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


def make_parser(prog=None):
    """The parser; prog None names the program after the command that runs
    it (argparse's way: lurvo-view)."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="A live view of a lurvo camera: its frames as they come, scaled to fit "
                    "the window, and a status line. Keys: r switches between the contrast "
                    "stretch and the full 16-bit range, s saves the frame shown (PNG and "
                    "PGM), q or Escape ends the view.")
    parser.add_argument("--ip", type=dotted_quad, default=DEFAULT_HOST,
                        help="the camera server's IPv4 address (default %(default)s)")
    parser.add_argument("--port", type=port_number, default=DEFAULT_PORT,
                        help="its port (default %(default)s)")
    parser.add_argument("--uri", default=DEFAULT_PATH,
                        help="the frame's path (default %(default)s)")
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
    from lurvo_view import window
    try:
        return window.main_window(args.ip, args.port, args.uri, args.save_dir or ".")
    except window.tk.TclError as error:     # no display, most often
        print("%s: cannot open a window: %s" % (parser.prog, error), file=sys.stderr)
        return 2
    except (TypeError, ValueError) as error:    # a uri lurvo refuses
        print("%s: %s" % (parser.prog, error), file=sys.stderr)
        return 2
