"""Ctrl-C: a real SIGINT to a Python process blocked on a silent board
raises KeyboardInterrupt within half a second, and the port is closed by
then: grab, run right after, finds it free while that process lives on."""
import os
import signal
import threading
import time

import pytest

from conftest import grab, python_child

# The child takes the board up and a frame; it prints each step, and after
# the interrupt the time it was raised, then waits, the process alive.
CHILD = """
import sys, time, vorncam
cam = None
try:
    print("opening", flush=True)
    cam = vorncam.open(sys.argv[1], reconnect=sys.argv[2] == "reconnect")
    print("up", flush=True)
    cam.grab()
    print("frame", flush=True)
except KeyboardInterrupt:
    print("interrupted %.6f %s" % (time.monotonic(), cam is None or cam.closed), flush=True)
    sys.stdin.read()
"""

# name, simulator arguments (None: no port at all), what the child waits in
# when the signal comes (the simulator's last log line), grab's status on
# the port right after.
CASES = [
    ("waiting for the echo", ["--no-echo"], "received configure", 6),
    ("waiting for a frame", ["--drip", "30"], "received capture", 8),
    ("waiting for the port", None, None, None),
]


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def thread_state(pid):
    """The state letter of the process's main thread (R, S, D...)."""
    return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]


def said(child):
    """The child's standard error, once it has been ended."""
    if child.poll() is None:
        child.kill()
    return child.communicate(timeout=10)[1]


def read_line(stream, timeout):
    """A line of the child's output, or None when none comes in time."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return got[0] if got else None


@pytest.mark.parametrize("name,args,blocked_at,grab_status", CASES, ids=[c[0] for c in CASES])
def test_ctrl_c_while_blocked_on_a_silent_board(simulator, tmp_path, name, args, blocked_at, grab_status):
    sim = simulator(*args) if args is not None else None
    link = sim.link if sim else str(tmp_path / "not-there-yet")
    child = python_child(CHILD.replace("sys.argv[1]", repr(link)).replace(
        "sys.argv[2]", repr("reconnect" if sim is None else "")))
    try:
        assert read_line(child.stdout, 10) == "opening\n", said(child)
        if sim:
            assert sim.wait_log(blocked_at), "the child never got that far: %s" % sim.lines
            if blocked_at == "received capture":
                assert read_line(child.stdout, 10) == "up\n"
        else:
            # Reconnecting to a port that is not there, it keeps trying: its
            # camera's thread is there, and the child's own thread waits.
            assert wait_until(lambda: len(os.listdir("/proc/%d/task" % child.pid)) >= 2 and
                              thread_state(child.pid) == "S", 10)
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = read_line(child.stdout, 5)
        assert line and line.startswith("interrupted "), "no KeyboardInterrupt: %r %s" % (line, said(child))
        _, raised, closed = line.split()
        print("%s: KeyboardInterrupt %.3f s after SIGINT" % (name, float(raised) - sent))
        assert float(raised) - sent < 0.5
        assert closed == "True"
        if sim:
            # At once, with the child alive: not busy, the board's own failure.
            done = grab("--timeout", 100, "-o", tmp_path / "f.png", link)
            assert done.returncode == grab_status, done.stderr
            assert sim.wait_log("the PC closed the line", count=2)
    finally:
        if child.poll() is None:
            child.stdin.close()
            child.wait(timeout=10)
