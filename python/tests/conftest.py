"""What the module's tests share: the board simulator as a child process,
vorn_cam_grab run beside the module, and a PNG reader of our own.

The programs come from the build tree, named by CTest in the environment
(VORN_BOARD_SIM, VORN_CAM_GRAB); the module is found on PYTHONPATH.
"""
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

import numpy as np
import pytest

SIM = os.environ.get("VORN_BOARD_SIM", "")
GRAB = os.environ.get("VORN_CAM_GRAB", "")
TYPES = ("gray2", "gray4", "gray8", "rgb12", "rgb16", "jpeg")
GRAB_PREFIX = "vorn_cam_grab: "


def pytest_collection_modifyitems(config, items):
    if not os.access(SIM, os.X_OK) or not os.access(GRAB, os.X_OK):
        skip = pytest.mark.skip(reason="VORN_BOARD_SIM and VORN_CAM_GRAB must name the built programs")
        for item in items:
            item.add_marker(skip)


class Simulator:
    """vorn_board_sim on a pseudo-terminal with its link at folder/name,
    unpaced unless paced; its log lines (none when quiet) and the devices it
    prints are read as they come, by threads of their own."""

    def __init__(self, folder, args=(), name="link", paced=False, quiet=False):
        self.link = os.path.join(str(folder), name)
        command = [SIM, "--link", self.link] + ([] if paced else ["--no-pace"]) + (["--quiet"] if quiet else [])
        self.proc = subprocess.Popen(command + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.devices = []  # each line of standard output: the device each time it appears
        self.lines = []    # the log
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(s, into), daemon=True)
                         for s, into in ((self.proc.stdout, self.devices), (self.proc.stderr, self.lines))]
        for r in self._readers:
            r.start()
        if not self.wait_for(lambda: self.devices and os.path.islink(self.link), 10):
            self.stop()
            raise RuntimeError("the simulator did not come up: " + "\n".join(self.lines))

    def _read(self, stream, into):
        for line in stream:
            with self._changed:
                into.append(line.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, condition, timeout):
        """Waits, bounded, until condition() holds; whether it did."""
        with self._changed:
            return self._changed.wait_for(lambda: condition() or self.proc.poll() is not None and
                                          not any(r.is_alive() for r in self._readers), timeout) and bool(condition())

    def wait_log(self, words, timeout=10, count=1):
        """Waits until count log lines hold words; whether they did."""
        return self.wait_for(lambda: sum(words in l for l in self.lines) >= count, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for r in self._readers:
            r.join(timeout=5)


@pytest.fixture
def simulator(tmp_path):
    """simulator(*args, name="link", paced=False, quiet=False): a simulator stopped at the test's end."""
    started = []

    def start(*args, name="link", paced=False, quiet=False):
        s = Simulator(tmp_path, args, name, paced, quiet)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def grab(*args, timeout=120):
    """Runs vorn_cam_grab quietly; the finished process (bytes out, text err)."""
    done = subprocess.run([GRAB, "-q"] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    done.stderr = done.stderr.decode(errors="replace")
    return done


def grab_failure(done):
    """The words of grab's failure: its last line on standard error, without
    the program's name."""
    lines = done.stderr.strip().splitlines()
    assert lines and lines[-1].startswith(GRAB_PREFIX), "grab said: %r" % done.stderr
    return lines[-1][len(GRAB_PREFIX):]


def read_png(path):
    """A PNG's samples as stored, as a numpy uint8 array of (height, width)
    for gray and (height, width, 3) for RGB: a 2-bit gray PNG gives 0-3.
    Written here apart from the module and grab, as the expectation;
    non-interlaced gray and RGB only, which is what grab writes."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path + " is no PNG"
    i, idat = 8, b""
    while i < len(data):
        length, kind = struct.unpack(">I4s", data[i:i + 8])
        body = data[i + 8:i + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        i += 12 + length
    assert colour in (0, 2) and interlace == 0 and depth in (1, 2, 4, 8), path
    channels = 3 if colour == 2 else 1
    raw = zlib.decompress(idat)
    stride = (width * channels * depth + 7) // 8
    bpp = max(1, channels * depth // 8)
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    packed = np.frombuffer(b"".join(rows), dtype=np.uint8).reshape(height, stride)
    if depth < 8:
        samples = np.unpackbits(packed, axis=1).reshape(height, stride * 8 // depth, depth)
        weights = (1 << np.arange(depth - 1, -1, -1)).astype(np.uint8)
        packed = (samples * weights).sum(axis=2).astype(np.uint8)[:, :width]
    return packed.reshape((height, width, 3) if channels == 3 else (height, width))


def python_child(code, **kwargs):
    """A Python child process running code with this interpreter and this
    environment (PYTHONPATH names the module), its standard streams piped."""
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)
