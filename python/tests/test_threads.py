"""Threads: a capture that waits on the board holds no GIL, so the program's
other threads run meanwhile; and a camera is used by one thread at a time,
a second refused in words rather than let in."""
import threading
import time

import pytest

import vorncam

STALL = 1.0  # the simulator's pause before every answer, in seconds


class Ticker(threading.Thread):
    """A Python thread that notes the time, again and again, until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.times = []
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            self.times.append(time.monotonic())
            time.sleep(0.005)

    def during(self, start, end):
        return [t for t in self.times if start <= t <= end]


def test_another_thread_runs_while_a_capture_waits(simulator):
    sim = simulator("--stall", STALL)
    ticker = Ticker()
    ticker.start()
    try:
        spans = []
        start = time.monotonic()
        cam = vorncam.open(sim.link)  # the echo waits STALL
        spans.append((start, time.monotonic()))
        with cam:
            for _ in range(2):
                start = time.monotonic()
                cam.grab()
                spans.append((start, time.monotonic()))
    finally:
        ticker.stopped.set()
        ticker.join()
    for start, end in spans:
        assert end - start >= STALL * 0.9
        ticks = ticker.during(start, end)
        # At 5 ms a tick the thread would note about 200 times in a second;
        # a busy machine is allowed a tenth of that, and no long gap.
        assert len(ticks) >= 20, "the other thread ran %d times in %.2f s" % (len(ticks), end - start)
        gaps = [b - a for a, b in zip([start] + ticks, ticks + [end])]
        assert max(gaps) < 0.3, "the other thread stood still for %.2f s" % max(gaps)


def test_a_second_thread_is_refused_while_the_first_captures(simulator):
    sim = simulator("--stall", STALL)
    with vorncam.open(sim.link) as cam:
        first = {}

        def capture():
            first["started"] = time.monotonic()
            first["frame"] = cam.grab()

        t = threading.Thread(target=capture)
        t.start()
        # The first thread's capture command is on the line: it waits for the answer.
        assert sim.wait_log("received capture", timeout=10)
        for call in (cam.grab, cam.close, lambda: next(cam)):
            with pytest.raises(RuntimeError, match="^the camera is in use by another thread: "
                                                   "a camera is used by one thread at a time$"):
                call()
        t.join(timeout=30)
        assert not t.is_alive()
        # The first thread's capture went on undisturbed, and the camera is
        # anyone's again.
        assert first["frame"].number == 1
        assert cam.grab().number == 2
        assert not cam.closed
