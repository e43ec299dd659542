"""Cameras' frames recorded to files, all cameras at once, through
lurvo_grab: nothing is lost unnoticed, and a process killed at any moment
spoils nothing.

    from lurvo_grab import Grabber
    from lurvo_record import record, read

    with Grabber("127.0.0.1", 5557) as one, Grabber("127.0.0.1", 5558) as two:
        counts = record([one, two], "run1", seconds=10)           # back to back
        counts = record([one, two], "run2", frames=100, rate=20)  # together, 20 a second

Recording.start() does the same in a thread of its own (counters readable
while it runs, stop(), a `with` block); `python -m lurvo_record` (or
lurvo-record) is its command line.  The folder:

    FOLDER/recording.json          what was recorded (cameras, uri, rate, start,
                                   lurvo's version); complete at the end
    FOLDER/cam0/frames-0000.tif    camera 0's frames, one page a frame, in grab order
    FOLDER/cam0/frames-0001.tif    ... after a file reaches its size limit (4 GiB)
    FOLDER/cam0/frames.csv         a row a grab (and one a missed tick):
                                   grab,file,page,start_unix_ns,end_unix_ns,outcome,tick

camK follows the grabbers' order.  A page is a frame as get_frame
returned it, 16-bit greyscale, uncompressed, in classic multipage TIFF,
which tifffile, Pillow, ImageJ and napari open; `outcome` is `ok` or the
exception's text as get_frame gives it (then `file` and `page` are empty);
the times are the grab's start and end, nanoseconds since the epoch on
the wall clock of the process that grabbed; `tick` is the schedule's tick
of a recording with a rate.  A tick that started no grab is a row too,
with no grab number, its outcome saying why (the camera's previous grab
still ran, or the recorder came to the tick too late).

    for camera in read(FOLDER):
        print(camera.name, len(camera.frames), camera.rows[-1])
        frame = camera.frames[-1]       # mapped from its file, not read into memory

Standard library and NumPy only; Python 2.7 and 3; Linux.
"""
from lurvo_record.layout import CameraWriter, ignore_file_size_signal, write_description
from lurvo_record.reading import read
from lurvo_record.running import Recording, record
from lurvo_record.session import Counts

__all__ = ["record", "Recording", "Counts", "read", "CameraWriter", "ignore_file_size_signal",
           "write_description"]
