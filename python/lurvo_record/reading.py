"""read(): a recording's cameras, their rows, and their frames mapped from
the files rather than read into memory, so that a recording larger than
the memory reads as well as a small one.  A recording that was killed
reads too: bytes after a file's last linked page, a part of a last row, a
leftover hidden temporary file and a recording.json of the start are what
such a folder may hold, and none of them is in the way.
"""
import collections
import json
import mmap
import os

import numpy as np

from lurvo_record.layout import CAMERA_NAME, DESCRIPTION, ROWS
from lurvo_record.rows import OK, read_rows
from lurvo_record.tiff import page_table

Camera = collections.namedtuple("Camera", "name rows frames")


class Recorded(list):
    """The cameras, in order (cam0, cam1, ...); `description` is what
    recording.json holds ({} when there is none)."""

    def __init__(self, cameras, description):
        list.__init__(self, cameras)
        self.description = description


def read(folder):
    path = os.path.join(folder, DESCRIPTION)
    description = {}
    if os.path.exists(path):
        with open(path) as f:
            description = json.load(f)
    numbered = [(int(m.group(1)), name) for name in os.listdir(folder)
                for m in [CAMERA_NAME.match(name)] if m]
    return Recorded([read_camera(os.path.join(folder, name)) for _, name in sorted(numbered)],
                     description)


def read_camera(folder):
    rows = read_rows(os.path.join(folder, ROWS))
    ok_rows = [row for row in rows if row.outcome == OK]
    return Camera(os.path.basename(folder), rows, Frames(folder, ok_rows))


class Frames(object):
    """The frames of a camera's `ok` rows, in grab order: frames[i] is the
    page that the i-th `ok` row names, a read-only 2-D uint16 array on a
    mapping of its file.  A file is mapped when a frame of it is first
    asked for, and stays mapped while an array of it is alive."""

    def __init__(self, folder, ok_rows):
        self.folder = folder
        self.ok_rows = ok_rows
        self.files = {}             # name: (byte order, mapping, page table)

    def __len__(self):
        return len(self.ok_rows)

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        row = self.ok_rows[index]
        order, mapping, pages = self._file(row.file)
        if row.page >= len(pages):
            raise ValueError("%s: row %d names page %d of %s, which has %d"
                             % (self.folder, row.grab, row.page, row.file, len(pages)))
        at, height, width = pages[row.page]
        return np.frombuffer(mapping, order + "u2", height * width, at).reshape(height, width)

    def _file(self, name):
        if name not in self.files:
            path = os.path.join(self.folder, name)
            with open(path, "rb") as f:
                mapping = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            order, pages = page_table(mapping, path)
            self.files[name] = (order, mapping, pages)
        return self.files[name]
