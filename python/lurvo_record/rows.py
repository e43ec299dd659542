"""A camera's frames.csv: one row a grab, each appended by one write of a
whole line, so that a process killed at any moment leaves whole rows and
at most a part of the last one, which reading drops.

A row is one line: line breaks in an exception's text become spaces, so
that a line is a row for every tool, and a part of a row can only be at
the end.  A field with a comma or a quote is quoted as CSV does.
"""
import collections
import csv
import os

from lurvo_record.files import sync_and_close, write_all

# tick: the schedule's tick a grab started at, when the recording had a
# rate (else empty).
COLUMNS = ("grab", "file", "page", "start_unix_ns", "end_unix_ns", "outcome", "tick")
INTEGER_COLUMNS = ("grab", "page", "start_unix_ns", "end_unix_ns", "tick")
OK = "ok"
# The outcomes of a tick that started no grab: the camera's previous grab
# still ran, or the recorder came to it so late that the next was due too.
MISSED = "missed tick: the previous grab was still running"
LATE = "missed tick: the recorder was late"


def outcome_text(error):
    """An exception's text, or its type's name when it has none; never
    bytes (Python 2's text of an exception is its bytes)."""
    try:
        text = str(error)
    except UnicodeError:                # Python 2: a unicode text beyond ASCII
        text = u"%s" % (error,)
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return text or type(error).__name__


def field(value):
    text = u" ".join((u"" if value is None else u"%s" % value).splitlines())
    if u"," in text or u'"' in text:
        return u'"' + text.replace(u'"', u'""') + u'"'
    return text


def line(values):
    return (u",".join(field(v) for v in values) + u"\n").encode("utf-8")


class RowWriter(object):
    """frames.csv of a new camera folder, open until close()."""

    def __init__(self, path):
        self.path = path
        # O_EXCL: a recording never writes into another one's rows.
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o666)
        self.size = 0
        self.append(COLUMNS)

    def append(self, values):
        """Appends a row; a write that fails (a full disk) is cut off again
        where it can be, so that the next row starts a line of its own."""
        data = line(values)
        try:
            write_all(self.fd, self.path, data)
        except OSError as e:
            try:
                os.ftruncate(self.fd, self.size)
            except OSError:
                pass                    # reading drops a part at the end
            raise e                     # Python 2's bare raise: the last one caught
        self.size += len(data)

    def close(self):
        sync_and_close(self.fd, self.path)


def read_rows(path):
    """The rows of a frames.csv, each a namedtuple of its columns: integers
    where the column holds them, None where empty (the file and page of a
    failed grab).  A missing file, or a part of a line at its end (a killed
    writer), gives no row."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    if str is not bytes:                # Python 3's csv reads text, Python 2's bytes
        lines = [text.decode("utf-8") for text in lines]
    records = list(csv.reader(lines))
    if not records:
        return []
    header = [str(name) for name in records[0]]
    row_type = collections.namedtuple("Row", header)
    return [row_type(*parsed(header, record, path)) for record in records[1:]]


def parsed(header, record, path):
    if len(record) != len(header):
        raise ValueError("%s: a row of %d fields under %d columns"
                         % (path, len(record), len(header)))
    values = []
    for name, value in zip(header, record):
        if not value:
            value = None
        elif name in INTEGER_COLUMNS:
            value = int(value)
        elif isinstance(value, bytes):
            value = value.decode("utf-8")
        values.append(value)
    return values
