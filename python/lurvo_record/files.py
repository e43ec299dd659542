"""The few file operations every part of a recording is written with.

Each failure is an OSError that names the file: os.write and os.fsync
raise one without it, and "No space left on device" alone does not say
which of a recording's many files it was.
"""
import os


def failure(error, path):
    """error (an OSError from a call on path), naming path."""
    return OSError(error.errno, error.strerror, path)


def write_all(fd, path, data, at=None):
    """Writes all of data (bytes, or a memoryview of a frame's samples,
    which is written from where it lies) at offset `at`, or where the file
    is when `at` is None.  A short write is continued: a full disk or a
    file-size limit (EFBIG) can write a part before the next call fails."""
    try:
        if at is not None:
            os.lseek(fd, at, os.SEEK_SET)
        rest = memoryview(data)
        while len(rest):
            rest = rest[os.write(fd, rest):]
    except OSError as e:
        raise failure(e, path)


def sync_and_close(fd, path):
    """Puts a file's data on the disk, then closes it (closed either way)."""
    try:
        os.fsync(fd)
    except OSError as e:
        raise failure(e, path)
    finally:
        os.close(fd)


def sync_folder(path):
    """Puts a folder's entries on the disk: a file just made or renamed
    in it is found there after a power cut."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise failure(e, path)
    sync_and_close(fd, path)


def hidden_temporary(path):
    """The name a file is written under before it appears as path: in the
    same folder, so that the rename is atomic, and hidden, so that
    nobody takes a leftover (a recording killed meanwhile) for the file."""
    folder, name = os.path.split(path)
    return os.path.join(folder, "." + name + ".tmp")
