"""What lurvo's programs and functions share about a camera: where it is
by default (the Python side of lurvo.cam's and get_frame's own defaults,
which lurvo_grab's and lurvo_view's functions take too), the argparse
types that check an address, a port and a positive number on a command
line, and the name a
program run with `python -m` goes by.

It lives here because every program needs it and lurvo_camserver imports
nothing else of ours: the camera server runs without the lurvo module,
and lurvo_grab and lurvo_view import it from here."""
import argparse
import os
import re
import sys

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 5557
DEFAULT_PATH = "/img.pgm"

MAX_PORT = 65535
# Four decimal numbers without leading zeros: lurvo reads its address with
# inet_addr, which would take "010" as octal and "1.2" as a short form.
_QUAD = re.compile(r"(0|[1-9][0-9]{0,2})(\.(0|[1-9][0-9]{0,2})){3}\Z")


def dotted_quad(text):
    # type: (str) -> str
    """An IPv4 address as lurvo takes it, such as 127.0.0.1 (an argparse
    type)."""
    if not _QUAD.match(text) or any(int(part) > 255 for part in text.split(".")):
        raise argparse.ArgumentTypeError(
            "%r is not an IPv4 address in dotted-quad form, such as %s" % (text, DEFAULT_HOST))
    return text


def port_number(text):
    # type: (str) -> int
    """A TCP port, 0 to 65535 (an argparse type)."""
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text)
    if not 0 <= number <= MAX_PORT:
        raise argparse.ArgumentTypeError("%d is outside 0..%d" % (number, MAX_PORT))
    return number


def positive(kind, what):
    """An argparse type: a number of kind (float or int) above 0 and not
    infinite; `what` names it in the message for a text that is none."""
    def check(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not %s" % (text, what))
        if not 0 < value < float("inf"):        # NaN too
            raise argparse.ArgumentTypeError("%r must be above 0" % text)
        return value
    return check


def module_program(module):
    # type: (str) -> str
    """The name a program run as `python -m module` goes by in its usage
    line: the interpreter as the user named it, -m and the module (argparse
    alone would call it __main__.py)."""
    interpreter = os.path.basename(sys.executable or "") or "python"
    return "%s -m %s" % (interpreter, module)
