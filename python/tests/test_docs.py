"""docs/python.md: every Python block in it, taken from the file itself so
that the page and the test cannot drift, run as a user runs it (the port in
VORN_CAM_PORT) against the simulator, and what it shows, saves or prints
held to vorn_cam_grab's frames of a twin simulator."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import grab, read_png
from xdisplay import Display, Xvfb, wait_until

PAGE = os.path.join(os.environ.get("VORN_SOURCE_DIR", ""), "docs", "python.md")


def blocks():
    """(the heading above it, its code) for each ```python block of the page."""
    found, heading, code = [], None, None
    for line in open(PAGE, encoding="utf-8"):
        if code is not None:
            if line.startswith("```"):
                found.append((heading, "".join(code)))
                code = None
            else:
                code.append(line)
        elif line.startswith("```python"):
            code = []
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return found


def run(code, folder, port, timeout=60, **env):
    script = os.path.join(str(folder), "example.py")
    with open(script, "w") as f:
        f.write(code)
    return subprocess.Popen([sys.executable, script], cwd=str(folder), text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, VORN_CAM_PORT=port, **env))


def finished(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def code_under(heading):
    codes = [c for h, c in blocks() if h == heading]
    assert len(codes) == 1, "docs/python.md has %d Python blocks under \"%s\"" % (len(codes), heading)
    return codes[0]


# --- The checks, one a block ---------------------------------------------------

def check_first_frame(code, simulator, folder):
    sim = simulator()
    status, out, err = finished(run(code, folder, sim.link))
    assert status == 0, err
    printed = re.fullmatch(r"1 80 64 \(64, 80, 3\) (\d+)\n", out)
    assert printed, out
    assert int(printed.group(1)) > 100  # the JPEG stream's bytes


def check_listing(code, simulator, folder):
    status, out, err = finished(run(code, folder, "com1"))
    assert status == 0, err
    listed = subprocess.run([os.environ["VORN_CAM_GRAB"], "--list-ports"], capture_output=True, text=True)
    expected = listed.stdout if listed.stdout != "no serial ports found\n" else ""
    assert out == expected


def check_failures(code, simulator, folder):
    silent = simulator("--no-echo")
    status, out, err = finished(run(code, folder, silent.link))
    assert status == 1
    assert err.startswith("the board does not answer: no echo from the board on " + silent.link), err
    status, out, err = finished(run(code, folder, str(folder / "missing")))
    assert status == 2
    assert err == "vorncam: %s: no such device (is it plugged in? see vorn_cam_grab --list-ports)\n" % (
        folder / "missing")


def check_opencv(code, simulator, folder):
    screenshot = os.environ.get("VORN_SCREENSHOT", "")
    if not os.access(screenshot, os.X_OK):
        pytest.skip("no vorn_screenshot (the tests of a build without FLTK)")
    # A still picture, so that every frame is the same: the window must show
    # it at its own values, in the right colours.
    picture = folder / "still.png"
    quadrants = np.zeros((240, 320, 3), np.uint8)
    quadrants[:120, :160] = (255, 0, 0)
    quadrants[:120, 160:] = (0, 255, 0)
    quadrants[120:, :160] = (0, 0, 255)
    quadrants[120:, 160:] = (250, 200, 40)
    Image.fromarray(quadrants).save(picture)
    for_grab, for_example = simulator(picture, name="a"), simulator(picture, name="b")
    done = grab("-r", "large", "-o", folder / "g.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    expected = read_png(str(folder / "g.png"))
    assert expected[60, 80, 0] > 200 and expected[60, 80, 2] < 60, "the picture's top left is red"

    x = Xvfb()
    try:
        example = run(code, folder, for_example.link, DISPLAY=x.display, QT_QPA_PLATFORM="xcb")
        try:
            shot = folder / "shot.png"

            def shows_the_frame():
                taken = subprocess.run([screenshot, "Vorn-CAM", str(shot)], env=dict(os.environ, DISPLAY=x.display),
                                       capture_output=True, timeout=30)
                return taken.returncode == 0 and contains(read_png(str(shot)), expected)

            assert wait_until(shows_the_frame, 30, step=0.2), "the window never showed the frame"
            assert example.poll() is None, "the example ended by itself"
            display = Display(x.display)
            try:
                display.ask_to_close(display.find("Vorn-CAM"))
            finally:
                display.close()
            status, out, err = finished(example, 30)
            assert status == 0, err
        finally:
            if example.poll() is None:
                example.kill()
                example.wait()
    finally:
        x.stop()


def contains(shot, picture):
    """Whether the picture stands in the screenshot, pixel for pixel."""
    h, w = picture.shape[:2]
    if shot.shape[0] < h or shot.shape[1] < w:
        return False
    for y, x in np.argwhere(np.all(shot[:shot.shape[0] - h + 1, :shot.shape[1] - w + 1] == picture[0, 0], axis=2)):
        if np.array_equal(shot[y:y + h, x:x + w], picture):
            return True
    return False


def check_pillow(code, simulator, folder):
    for_grab, for_example = simulator(name="a"), simulator(name="b")
    status, out, err = finished(run(code, folder, for_example.link))
    assert status == 0, err
    # grab takes the same frames of its twin, in the same order.
    for args in (["-o", "g.jpg"], ["-t", "rgb16", "-r", "medium", "-o", "g-colour.png"],
                 ["-t", "gray4", "-o", "g-gray.png"]):
        done = grab(*args[:-1], folder / args[-1], for_grab.link)
        assert done.returncode == 0, done.stderr
    assert (folder / "frame.jpg").read_bytes() == (folder / "g.jpg").read_bytes()
    assert np.array_equal(np.asarray(Image.open(folder / "colour.png")), read_png(str(folder / "g-colour.png")))
    assert np.array_equal(np.asarray(Image.open(folder / "gray.png")), read_png(str(folder / "g-gray.png")) * 17)


def check_numpy(code, simulator, folder):
    for_grab, for_example = simulator(name="a"), simulator(name="b")
    status, out, err = finished(run(code, folder, for_example.link))
    assert status == 0, err
    done = grab("-t", "gray8", "-n", 20, "-o", folder / "g-%d.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    expected = []
    for n in range(1, 21):
        image = read_png(str(folder / ("g-%d.png" % n)))
        bright = [(x, y) for y, row in enumerate(image.tolist()) for x, v in enumerate(row) if v >= 200]
        centre = "(%.1f, %.1f)" % (sum(x for x, _ in bright) / len(bright), sum(y for _, y in bright) / len(bright))
        expected.append("frame %d: mean %.1f, %d bright pixels, centre %s" % (
            n, image.sum() / image.size, len(bright), centre if bright else "-"))
    assert out.splitlines() == expected


CHECKS = {
    "The board in a Python program: the module `vorncam`": check_first_frame,
    "The module": check_listing,
    "Failures": check_failures,
    "A live window with OpenCV": check_opencv,
    "Saving frames with Pillow": check_pillow,
    "A figure per frame with numpy": check_numpy,
}


def test_every_block_of_the_page_is_checked():
    headings = [h for h, _ in blocks()]
    assert sorted(headings) == sorted(CHECKS), "docs/python.md's Python blocks stand under %s" % headings


@pytest.mark.parametrize("heading", list(CHECKS))
def test_the_pages_example(simulator, tmp_path, heading):
    CHECKS[heading](code_under(heading), simulator, tmp_path)
