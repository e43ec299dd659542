"""What lurvo_record keeps up with, with 1280x1024 16-bit frames from the
bench's C++ camera server (build/frame_server), all in one run:

  * paced: four cameras, each paced to 100 Mbit/s (a camera behind its own
    link, about 4.8 frames a second), recorded back to back, in rounds
    interleaved with rounds of frames() on the four at once and nothing
    written: each camera's frames a second against the pace, both ways;
  * loopback: one unpaced camera, rounds interleaved of frames() alone (no
    writing), a bare loop writing the same frame-sized blocks to a file in
    the same folder and syncing it at the end, and record(frames=N): the
    recorder's frames a second against the lower of the other two;
  * schedule: rate=R with four unpaced cameras: how late each grab started
    after its tick, and how far apart the four cameras' grabs of one tick
    started (from the rows, the child's clock); beside them, at the same
    time, four bare processes that sleep to ticks of the same rate: how
    late they wake, what this machine gives any process;
  * memory: one paced camera recorded for a while: the process's resident
    memory after the first second, and its highest after that.

    make bench-record                  (RECORD_BENCH_ARGS="--frames N --seconds S ...")
    .venv/bin/python tools/bench/record_rate.py [options]

It prints figures; it checks nothing but that every frame recorded equals
the one served.
"""
from __future__ import division, print_function

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_server import FrameServer, Kind, server_binary
from lurvo_grab import Grabber
from lurvo_grab.grabber import grab_times
from lurvo_grab.process import end
from lurvo_record import Recording, read, record
from report import machine

RATE = 100 * 10 ** 6
CAMERAS = 4
KIND = Kind(0, "1280x1024 16-bit", 1280, 1024, 65535)


def pace():
    """Frames a second of a camera at RATE: the response's bytes as the
    bench's server sends them."""
    head = ("HTTP/1.0 200 OK\r\nContent-Type: image/x-portable-graymap\r\n"
            "Content-Length: %d\r\n\r\n" % len(KIND.pgm))
    return RATE / 8 / (len(head) + len(KIND.pgm))


# A bare process that sleeps to each of TICKS ticks of PERIOD seconds from
# START (the wall clock) and prints the moments it woke.
SLEEPER = """
import json, sys, time
start, period, ticks = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
woke = []
for k in range(ticks):
    while time.time() < start + k * period:
        time.sleep(start + k * period - time.time())
    woke.append(time.time())
print(json.dumps(woke))
"""


def checked(folder):
    """The recording's cameras, every frame compared with the one served."""
    cameras = read(folder)
    for camera in cameras:
        for frame in camera.frames:
            if not np.array_equal(frame, KIND.expected):
                raise SystemExit("a recorded frame differs from the one served")
    return cameras


def ok_starts(camera):
    return [row.start_unix_ns for row in camera.rows if row.outcome == "ok"]


def rate_of(starts):
    """Frames a second, first start to last start (nanoseconds)."""
    return (len(starts) - 1) / ((starts[-1] - starts[0]) / 1e9)


def paced_recorded(grabbers, seconds, folder):
    record(grabbers, folder, seconds=seconds, uri=KIND.uri)
    rates = [rate_of(ok_starts(camera)) for camera in checked(folder)]
    shutil.rmtree(folder)
    return rates


def paced_streams(grabbers, seconds):
    """frames() on every camera at once, taken in turn (each child has
    slots to grab ahead into), nothing written."""
    streams = [g.frames(KIND.uri, view=True) for g in grabbers]
    starts = [[] for _ in grabbers]
    try:
        until = time.time() + seconds
        while time.time() < until:
            for grabber, stream, times in zip(grabbers, streams, starts):
                next(stream)
                times.append(grab_times(grabber)[0])
    finally:
        for stream in streams:
            stream.close()
    return [rate_of(times) for times in starts]


def paced(servers, seconds, scratch):
    """{way: each camera's frames a second, the mean of its rounds}: two
    rounds of each way, interleaved, each half the seconds."""
    ways = {"record": [], "frames()": []}
    grabbers = [Grabber("127.0.0.1", s.port) for s in servers]
    try:
        for i in range(2):
            ways["frames()"].append(paced_streams(grabbers, seconds / 2))
            folder = os.path.join(scratch, "paced%d" % i)
            ways["record"].append(paced_recorded(grabbers, seconds / 2, folder))
    finally:
        for grabber in grabbers:
            grabber.close()
    return dict((way, np.mean(rounds, axis=0)) for way, rounds in ways.items())


def stream_alone(grabber, count):
    with grabber.frames(KIND.uri, view=True) as frames:
        next(frames)
        started = time.time()
        for taken, _ in enumerate(frames, 1):
            if taken == count:
                break
        return count / (time.time() - started)


def bare_writes(folder, count):
    """The frame's bytes written count times to one file, synced at the end."""
    path = os.path.join(folder, "blocks")
    block = memoryview(KIND.expected.reshape(-1).view(np.uint8))
    started = time.time()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(count):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)
    rate = count / (time.time() - started)
    os.remove(path)
    return rate


def recorded(grabber, folder, count):
    started = time.time()
    record([grabber], folder, frames=count, uri=KIND.uri)
    rate = count / (time.time() - started)
    checked(folder)
    shutil.rmtree(folder)
    return rate


def loopback(server, rounds, count, scratch):
    """{way: [frames a second of each round]}, the ways interleaved."""
    ways = dict((way, []) for way in ("frames()", "bare writes", "record"))
    with Grabber("127.0.0.1", server.port) as grabber:
        grabber.grab(KIND.uri)                  # the child started
        for i in range(rounds):
            ways["frames()"].append(stream_alone(grabber, count))
            ways["bare writes"].append(bare_writes(scratch, count))
            ways["record"].append(recorded(grabber, os.path.join(scratch, "loop%d" % i), count))
    return ways


def sleepers(count, rate, seconds):
    """count bare processes that sleep to the same ticks, from a moment
    after they have started."""
    start = time.time() + 0.5
    argv = [sys.executable, "-c", SLEEPER, repr(start), repr(1 / rate), str(int(seconds * rate))]
    return start, [subprocess.Popen(argv, stdout=subprocess.PIPE) for _ in range(count)]


def woken(start, rate, procs):
    """(lateness of each wake after its tick, spread of each tick's wakes
    across the processes), in seconds."""
    woke = []
    for proc in procs:
        woke.append(json.loads(proc.communicate()[0]))
    late = [at - start - tick / rate for times in woke for tick, at in enumerate(times)]
    spread = [max(ticks) - min(ticks) for ticks in zip(*woke)]
    return late, spread


def schedule(servers, rate, seconds, scratch):
    """{who: (lateness of each start after its tick, spread of each tick's
    starts across the cameras), in seconds}, the recorder's from its rows
    (the child's clock), the sleepers' beside it; and the ticks missed."""
    folder = os.path.join(scratch, "schedule")
    grabbers = [Grabber("127.0.0.1", s.port) for s in servers]
    start, procs = sleepers(len(servers), rate, seconds)
    try:
        counts = record(grabbers, folder, seconds=seconds, rate=rate, uri=KIND.uri)
        bare = woken(start, rate, procs)
    finally:
        for grabber in grabbers:
            grabber.close()
        for proc in procs:
            end(proc, 30.0)
    with open(os.path.join(folder, "recording.json")) as f:
        first_tick = json.load(f)["first_tick_unix_ns"]
    starts = {}
    for camera in checked(folder):
        for row in camera.rows:
            if row.outcome == "ok":
                starts.setdefault(row.tick, []).append(row.start_unix_ns)
    late = [(start - first_tick) / 1e9 - tick / rate
            for tick, ticks in starts.items() for start in ticks]
    spread = [(max(t) - min(t)) / 1e9 for t in starts.values() if len(t) == len(servers)]
    shutil.rmtree(folder)
    return {"record": (late, spread), "bare sleepers": bare}, sum(c.missed for c in counts)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory(server, seconds, scratch):
    """(resident bytes after the first second, the highest after it)."""
    folder = os.path.join(scratch, "memory")
    samples = []
    with Grabber("127.0.0.1", server.port) as grabber:
        with Recording.start([grabber], folder, seconds=seconds, uri=KIND.uri) as recording:
            started = time.time()
            while recording.running:
                recording.wait(0.25)
                samples.append((time.time() - started, resident_bytes()))
            recording.wait()
    shutil.rmtree(folder)
    after_first = [rss for at, rss in samples if at >= 1.0]
    return after_first[0], max(after_first)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0,
                        help="the paced cameras' recording (default 20)")
    parser.add_argument("--frames", type=int, default=300,
                        help="frames of each loopback round (default 300)")
    parser.add_argument("--rounds", type=int, default=3, help="loopback rounds (default 3)")
    parser.add_argument("--rate", type=float, default=20.0, help="the schedule's rate (default 20)")
    parser.add_argument("--schedule-seconds", type=float, default=10.0,
                        help="the schedule's recording (default 10)")
    parser.add_argument("--memory-seconds", type=float, default=60.0,
                        help="the memory's recording (default 60)")
    args = parser.parse_args(argv)
    if min(args.seconds, args.rate, args.schedule_seconds) <= 0 or args.memory_seconds < 2 \
            or args.frames < 10 or args.rounds < 1:
        parser.error("every figure must be positive, --memory-seconds 2 or more, "
                     "--frames 10 or more")
    binary = server_binary()
    scratch = tempfile.mkdtemp(prefix="lurvo-record-bench-")
    servers = []
    try:
        servers = [FrameServer(binary, [KIND], scratch, rate=RATE) for _ in range(CAMERAS)]
        servers += [FrameServer(binary, [KIND], scratch) for _ in range(CAMERAS)]
        paced_rates = paced(servers[:CAMERAS], args.seconds, scratch)
        local = loopback(servers[CAMERAS], args.rounds, args.frames, scratch)
        ticks, missed = schedule(servers[CAMERAS:], args.rate, args.schedule_seconds, scratch)
        rss = memory(servers[0], args.memory_seconds, scratch)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    report(args, paced_rates, local, ticks, missed, rss)


def report(args, paced_rates, local, ticks, missed, rss):
    print("lurvo_record, %s frames, Python %d.%d, %s"
          % ((KIND.name,) + sys.version_info[:2] + (machine(),)))
    print("\n%d cameras at 100 Mbit/s each (pace %.2f frames/s), back to back, 2 rounds of "
          "%.0f s of each way, interleaved (the mean):" % (CAMERAS, pace(), args.seconds / 2))
    for i, (rate, alone) in enumerate(zip(paced_rates["record"], paced_rates["frames()"])):
        print("  cam%d record %5.2f frames/s, %.3f x the pace; frames() alone %.3f x the pace"
              % (i, rate, rate / pace(), alone / pace()))
    print("\none camera on loopback, unpaced, %d rounds of %d frames, interleaved (median):"
          % (args.rounds, args.frames))
    medians = dict((way, float(np.median(rates))) for way, rates in local.items())
    floor = min(medians["frames()"], medians["bare writes"])
    for way in ("frames()", "bare writes", "record"):
        print("  %-12s %7.1f frames/s" % (way, medians[way]))
    print("  record: %.3f x the lower of the other two" % (medians["record"] / floor))
    late = ticks["record"][0]
    print("\nrate=%g, %d unpaced cameras, %.0f s: %d grabs, %d ticks missed; beside it, %d bare "
          "processes sleeping to ticks of the same rate:"
          % (args.rate, CAMERAS, args.schedule_seconds, len(late), missed, CAMERAS))
    for who in ("record", "bare sleepers"):
        late, spread = ticks[who]
        print("  %-13s start after its tick: median %.2f ms, worst %.2f ms; across the %d: "
              "median spread %.2f ms, worst %.2f ms"
              % (who, np.median(late) * 1000, max(late) * 1000, CAMERAS,
                 np.median(spread) * 1000, max(spread) * 1000))
    print("\none camera at 100 Mbit/s recorded %.0f s: resident %.1f MB after the first second, "
          "%.1f MB at most after it (+%.1f MB)"
          % (args.memory_seconds, rss[0] / 1e6, rss[1] / 1e6, (rss[1] - rss[0]) / 1e6))


if __name__ == "__main__":
    main()
