"""Multipage classic TIFF files that are valid after every write, and the
walk along their pages.

A file holds 16-bit greyscale pages, uncompressed, each its IFD followed
by its samples in one strip.  A page is written whole beyond the file's
end first, then linked in by one 4-byte write: the previous IFD's
next-IFD offset.  Until that write a reader that follows the chain does
not reach the new bytes, so a process killed at any moment, or a write
that fails (a full disk, a file-size limit), leaves a file that ends, for
every reader, at its last whole page.  A file's first page is written with the header
under a hidden temporary name and the file renamed into place, so that no
file exists whose header points at nothing.

The byte order is the machine's, and the header's mark says which ('II'
little-endian, 'MM' big-endian): samples go out as they lie in memory.
Offsets are 32 bits: a file stays below 4 GiB.
"""
import os
import struct
import sys

import numpy as np

from lurvo_record.files import failure, hidden_temporary, sync_and_close, write_all

ORDER = "<" if sys.byteorder == "little" else ">"
MARK = b"II" if ORDER == "<" else b"MM"
HEADER_SIZE = 8
SHORT, LONG = 3, 4
WIDTH, HEIGHT, BITS, COMPRESSION, PHOTOMETRIC = 256, 257, 258, 259, 262
STRIP_OFFSETS, SAMPLES_PER_PIXEL, ROWS_PER_STRIP, STRIP_BYTES = 273, 277, 278, 279
ENTRIES = 9                         # those of ifd()
IFD_SIZE = 2 + 12 * ENTRIES + 4
LINK_OFFSET = IFD_SIZE - 4          # where in an IFD the next IFD's offset is


def page_size(frame):
    return IFD_SIZE + frame.nbytes


def samples(frame):
    """The frame's bytes as a view of its own memory: no copy."""
    if frame.ndim != 2 or frame.dtype != np.dtype(np.uint16) or not frame.flags.c_contiguous:
        raise ValueError("a frame is a C-contiguous 2-D native uint16 array, not %s %s"
                         % (frame.dtype, frame.shape))
    return memoryview(frame.reshape(-1).view(np.uint8))


def ifd(frame, at):
    """The IFD of a page written at offset `at`, its samples right after it;
    its next-IFD offset is 0 until a next page is linked."""
    height, width = frame.shape
    entries = ((WIDTH, LONG, width), (HEIGHT, LONG, height), (BITS, SHORT, 16),
               (COMPRESSION, SHORT, 1), (PHOTOMETRIC, SHORT, 1),      # none; 0 is black
               (STRIP_OFFSETS, LONG, at + IFD_SIZE), (SAMPLES_PER_PIXEL, SHORT, 1),
               (ROWS_PER_STRIP, LONG, height), (STRIP_BYTES, LONG, frame.nbytes))
    # A SHORT value sits in the first two bytes of its entry's value field.
    packed = [struct.pack(ORDER + ("HHIH2x" if kind == SHORT else "HHII"), tag, kind, 1, value)
              for tag, kind, value in entries]
    return struct.pack(ORDER + "H", ENTRIES) + b"".join(packed) + b"\0\0\0\0"


def write_page(fd, path, at, frame):
    """Writes a page at offset `at` without linking it: the file's readers
    do not see it yet."""
    write_all(fd, path, ifd(frame, at), at)
    write_all(fd, path, samples(frame))


class TiffWriter(object):
    """One file being written, open from its first page to close()."""

    def __init__(self, path, frame):
        self.path = path
        self.name = os.path.basename(path)
        temporary = hidden_temporary(path)
        self.fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            # The first IFD right after the header.
            write_all(self.fd, temporary, MARK + struct.pack(ORDER + "HI", 42, HEADER_SIZE))
            write_page(self.fd, temporary, HEADER_SIZE, frame)
            os.rename(temporary, path)
        except OSError as e:
            self._discard(temporary)
            raise e if e.filename else failure(e, path)     # Python 2's rename names no file
        self.link_at = HEADER_SIZE + LINK_OFFSET
        self.size = HEADER_SIZE + page_size(frame)
        self.pages = 1

    def _discard(self, temporary):
        os.close(self.fd)
        try:
            os.unlink(temporary)
        except OSError:
            pass            # left hidden; the error that brought us here matters

    def fits(self, frame, limit):
        """Whether the frame's page keeps the file below limit bytes."""
        return self.size + page_size(frame) < limit

    def append(self, frame):
        """Writes the frame's page beyond the end, then links it in.  A
        failure leaves it unlinked; the next page is written over it."""
        at = self.size
        write_page(self.fd, self.path, at, frame)
        write_all(self.fd, self.path, struct.pack(ORDER + "I", at), self.link_at)
        self.link_at = at + LINK_OFFSET
        self.size = at + page_size(frame)
        self.pages += 1

    def close(self):
        sync_and_close(self.fd, self.path)


def page_table(buffer, path):
    """(offset of its samples, height, width) of every page the chain links,
    in order, from a file's bytes (a mapping of it), and the byte order.
    Bytes beyond the last linked page, left by a writer that died, are
    never looked at."""
    order = {b"II": "<", b"MM": ">"}.get(bytes(buffer[:2]))
    if order is None or len(buffer) < HEADER_SIZE or number(buffer, order + "H", 2) != 42:
        raise ValueError("%s: not a classic TIFF file" % path)
    pages, previous = [], 0
    at = number(buffer, order + "I", 4)
    while at:
        # The writer only appends: an IFD before its predecessor is damage,
        # and following it could go round in a loop.
        if at <= previous or at + 2 > len(buffer):
            raise ValueError("%s: IFD at %d out of order or beyond the end" % (path, at))
        tags, next_at = ifd_tags(buffer, at, order, path)
        pages.append(page_of(tags, len(buffer), path))
        previous, at = at, next_at
    return order, pages


def number(buffer, form, at):
    return struct.unpack_from(form, buffer, at)[0]


def ifd_tags(buffer, at, order, path):
    end = at + 2 + 12 * number(buffer, order + "H", at)
    if end + 4 > len(buffer):
        raise ValueError("%s: IFD at %d runs beyond the end" % (path, at))
    tags = {}
    for entry in range(at + 2, end, 12):
        tag, kind = struct.unpack_from(order + "HH", buffer, entry)
        tags[tag] = number(buffer, order + ("H" if kind == SHORT else "I"), entry + 8)
    return tags, number(buffer, order + "I", end)


def page_of(tags, size, path):
    try:
        height, width, at = tags[HEIGHT], tags[WIDTH], tags[STRIP_OFFSETS]
        nbytes, bits = tags[STRIP_BYTES], tags[BITS]
    except KeyError as e:
        raise ValueError("%s: a page without tag %s" % (path, e))
    if bits != 16 or tags.get(COMPRESSION, 1) != 1 or nbytes != 2 * width * height:
        raise ValueError("%s: a page that is not 16-bit uncompressed in one strip" % path)
    if at + nbytes > size:
        raise ValueError("%s: a page's samples run beyond the end" % path)
    return at, height, width
