"""Memory: 10,000 frames unpaced leave the process's resident memory flat."""
import os

import pytest

import vorncam

FRAMES = 10000
SETTLED = 1000  # frames after which the allocators have their working set
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def resident_kb():
    return int(open("/proc/self/statm").read().split()[1]) * PAGE_KB


@pytest.mark.parametrize("kind", ["jpeg", "rgb16"])
def test_ten_thousand_frames_in_flat_memory(simulator, kind):
    sim = simulator(quiet=True)
    seen = []
    with vorncam.open(sim.link, type=kind) as cam:
        for frame in cam:
            if frame.number % 500 == 0:
                seen.append(resident_kb())
            if frame.number == FRAMES:
                break
    assert frame.number == FRAMES
    settled = seen[SETTLED // 500 - 1]
    # 2 MiB over 9,000 frames: a leak of 230 bytes a frame shows; a frame's
    # own pixels are 14 kB (rgb16) to 15 kB (jpeg).
    growth = max(seen[SETTLED // 500 - 1:]) - settled
    assert growth < 2048, "resident memory grew by %d kB from frame %d to %d: %s" % (growth, SETTLED, FRAMES, seen)


def test_jpeg_images_read_late_in_flat_memory(simulator):
    # Each frame's image decoded when read, and dropped with its frame.
    sim = simulator(quiet=True)
    seen = []
    with vorncam.open(sim.link) as cam:
        for frame in cam:
            assert frame.image.shape == (64, 80, 3)
            if frame.number % 500 == 0:
                seen.append(resident_kb())
            if frame.number == FRAMES:
                break
    growth = max(seen[SETTLED // 500 - 1:]) - seen[SETTLED // 500 - 1]
    assert growth < 2048, "resident memory grew by %d kB from frame %d to %d: %s" % (growth, SETTLED, FRAMES, seen)
