"""How soon a camera that failed is asked again: the one policy of a
stream's child, and of a recorder that grabs at a fixed rate.

A camera that is down fails at once (the connection refused): asked again
straight away, a stream would spin on it, tens of thousands of failures a
second, a core busy in the child and another in the parent for nothing.
So the first failure is followed by a short pause, each further one in a
row by twice the last, up to a second (the view's pace when a camera
fails); a success ends the pauses.  A camera that is down costs a handful
of grabs a second, and one that comes back is grabbed within about a
second.
"""

FIRST_PAUSE_SECONDS = 0.05
LONGEST_PAUSE_SECONDS = 1.0
# get_frame's own bound: what one grab may take, failed or not.
GET_FRAME_SECONDS = 1.0


def retry_delay(failures):
    """Seconds to wait before asking a camera again after `failures`
    failed grabs in a row (none: no wait)."""
    if failures <= 0:
        return 0.0
    return min(FIRST_PAUSE_SECONDS * 2 ** min(failures - 1, 32), LONGEST_PAUSE_SECONDS)


def longest_pause(timeout):
    """The longest pause a stream's child takes under a grabber whose bound
    is `timeout`: the grabber ends a child that gives no answer within it,
    and the pause and the grab after it come between two answers.  Half of
    what the bound leaves beyond a whole get_frame keeps both well within
    it (a second, for the default five); a bound that leaves nothing beyond
    get_frame, which cannot hold a grab that takes its whole second anyway,
    still allows a tenth of itself, so that a camera that refuses at once
    is not asked in a tight loop."""
    return min(LONGEST_PAUSE_SECONDS, max((timeout - GET_FRAME_SECONDS) / 2, timeout / 10))
