"""A recording's folder, as users script against it:

    FOLDER/recording.json         what was recorded; replaced whole, never edited
    FOLDER/cam0/frames-0000.tif   camera 0's frames, a page each, in grab order
    FOLDER/cam0/frames-0001.tif   ... once a file would reach its size limit
    FOLDER/cam0/frames.csv        a row a grab (and one a missed tick):
                                  grab,file,page,start_unix_ns,end_unix_ns,outcome,tick

A frame's page is linked into its file before its row is appended, so
every `ok` row's page is there whenever the process dies; at most the
frame being written then has a page and no row.

The process that writes must ignore SIGXFSZ: past a file-size limit
(RLIMIT_FSIZE) the kernel otherwise kills it instead of failing the write
with EFBIG, which the writers turn into an OSError naming the file.
CPython ignores it from its start, but an embedding program or a library
may have set it back: the recorder calls ignore_file_size_signal() from
its main thread before the first frame.
"""
import json
import os
import re
import signal

from lurvo_record.files import hidden_temporary, sync_and_close, sync_folder, write_all
from lurvo_record.rows import MISSED, OK, RowWriter, outcome_text
from lurvo_record.tiff import TiffWriter

DESCRIPTION = "recording.json"
ROWS = "frames.csv"
# Classic TIFF's offsets are 32 bits.
FILE_LIMIT = 1 << 32


CAMERA_NAME = re.compile(r"cam(\d+)$")


def camera_folder(folder, index):
    return os.path.join(folder, "cam%d" % index)


def frames_file(index):
    return "frames-%04d.tif" % index


def ignore_file_size_signal():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def write_description(folder, description):
    """recording.json replaced whole by description (a dict for json): a
    reader finds the old one or the new one, never a part."""
    path = os.path.join(folder, DESCRIPTION)
    temporary = hidden_temporary(path)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        write_all(fd, temporary, json.dumps(description, indent=2, sort_keys=True).encode("ascii"))
    finally:
        sync_and_close(fd, temporary)
    os.rename(temporary, path)
    sync_folder(folder)


class CameraWriter(object):
    """One camera's frames and rows, in FOLDER/camN (made here; it must
    not hold a recording already).  Each call is one row: add() a frame
    and failed() an exception, each a grab, numbered from 0; missed() a
    tick of the schedule that started no grab.  `tick` is the schedule's tick of the row, if any."""

    def __init__(self, folder, file_limit=FILE_LIMIT):
        if not os.path.isdir(folder):
            os.mkdir(folder)
        self.folder = folder
        self.file_limit = file_limit
        self.rows = RowWriter(os.path.join(folder, ROWS))
        self.tiff = None
        self.files = 0
        self.grabs = 0
        self.full_files_bytes = 0

    @property
    def bytes(self):
        """What the camera's files hold so far, its rows included."""
        current = self.tiff.size if self.tiff is not None else 0
        return self.full_files_bytes + current + self.rows.size

    def add(self, frame, start_ns, end_ns, tick=None):
        """Writes a frame (get_frame's array, written from where it lies)
        and its `ok` row.  When a write fails, an OSError naming the file;
        the frame's row then holds that error, if it can still be written."""
        grab, self.grabs = self.grabs, self.grabs + 1
        try:
            if self.tiff is None or not self.tiff.fits(frame, self.file_limit):
                self._start_file(frame)
            else:
                self.tiff.append(frame)
        except OSError as e:
            try:
                self._failure_row(grab, e, start_ns, end_ns, tick)
            except OSError:
                pass            # the frame's error is the one to raise
            raise e             # Python 2's bare raise: the last one caught
        self.rows.append((grab, self.tiff.name, self.tiff.pages - 1, start_ns, end_ns, OK, tick))

    def failed(self, error, start_ns, end_ns, tick=None):
        """The row of a grab that raised error: no file, no page."""
        grab, self.grabs = self.grabs, self.grabs + 1
        self._failure_row(grab, error, start_ns, end_ns, tick)

    def missed(self, tick, at_ns, outcome=MISSED):
        """The row of a tick (at at_ns on the wall clock) that started no
        grab (rows.MISSED or rows.LATE): no grab number, no file, no page."""
        self.rows.append((None, None, None, at_ns, at_ns, outcome, tick))

    def _failure_row(self, grab, error, start_ns, end_ns, tick):
        self.rows.append((grab, None, None, start_ns, end_ns, outcome_text(error), tick))

    def _start_file(self, frame):
        """The next file, the frame its first page (a file holds at least one
        page, whatever its limit); the full one is closed, on the disk."""
        tiff = TiffWriter(os.path.join(self.folder, frames_file(self.files)), frame)
        self.files += 1
        if self.tiff is not None:
            self.full_files_bytes += self.tiff.size
            self.tiff.close()
        self.tiff = tiff

    def close(self):
        """Everything on the disk: the files, and their entries in the
        camera's folder and the camera's in the recording's."""
        if self.tiff is not None:
            self.tiff.close()
        self.rows.close()
        sync_folder(self.folder)
        sync_folder(os.path.dirname(os.path.abspath(self.folder)))
