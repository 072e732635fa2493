"""Frames: the module's image against grab's PNG of the same frame, value
for value, and its jpeg against the board's own bytes."""
import gc
import io
import itertools
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import vorncam
from conftest import TYPES, grab, read_png

FRAMES = 3
RESOLUTIONS = ("small", "medium", "large")


def take(link, n, **settings):
    with vorncam.open(link, **settings) as cam:
        return list(itertools.islice(cam, n))


@pytest.mark.parametrize("resolution", RESOLUTIONS)
@pytest.mark.parametrize("kind", TYPES)
def test_every_type_is_grabs_png_value_for_value(simulator, tmp_path, kind, resolution):
    # Two simulators of the test pattern show the same frame under the same number.
    for_grab, for_module = simulator(name="a"), simulator(name="b")
    done = grab("-t", kind, "-r", resolution, "-n", FRAMES, "-o", tmp_path / "g-%d.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    frames = take(for_module.link, FRAMES, type=kind, resolution=resolution)
    assert [f.number for f in frames] == list(range(1, FRAMES + 1))
    for f in frames:
        png = read_png(str(tmp_path / ("g-%d.png" % f.number)))
        assert f.image.dtype == np.uint8
        assert f.image.shape == png.shape, "frame %d" % f.number
        assert (f.width, f.height) == (png.shape[1], png.shape[0])
        differ = np.argwhere(f.image != png)
        assert differ.size == 0, "frame %d differs first at %s: %s, grab's PNG %s" % (
            f.number, differ[0], f.image[tuple(differ[0][:2])], png[tuple(differ[0][:2])])
        assert f.warnings == 0
        assert (f.jpeg is None) == (kind != "jpeg")


def test_jpeg_is_the_boards_stream(simulator, tmp_path):
    # A picture sent as it is: the board's bytes are the file's, at a size of
    # its own (smaller than the frame, not a whole number of blocks).
    picture = tmp_path / "picture.jpg"
    colours = np.zeros((50, 72, 3), np.uint8)
    colours[:, :24, 0] = 255
    colours[:, 24:48, 1] = 200
    colours[:, 48:, 2] = 255
    colours[::7] = 128
    Image.fromarray(colours).save(picture, quality=90)
    stream = picture.read_bytes()
    for_grab = simulator("--jpeg-as-is", picture, name="a")
    for_module = simulator("--jpeg-as-is", picture, name="b")
    done = grab("-n", 2, "-o", tmp_path / "g-%d.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    for f in take(for_module.link, 2):
        assert f.jpeg == stream
        assert f.image.shape == (50, 72, 3)
        assert (f.width, f.height) == (72, 50)
        assert np.array_equal(f.image, read_png(str(tmp_path / ("g-%d.png" % f.number))))
        # The colours in RGB order, as the picture has them.
        assert f.image[10, 5, 0] > 200 and f.image[10, 5, 2] < 60
        assert f.image[10, 60, 2] > 200 and f.image[10, 60, 0] < 60


def test_jpeg_is_what_grab_saves_as_jpg(simulator, tmp_path):
    for_grab, for_module = simulator(name="a"), simulator(name="b")
    done = grab("-r", "medium", "-n", FRAMES, "-o", tmp_path / "g-%d.jpg", for_grab.link)
    assert done.returncode == 0, done.stderr
    for f in take(for_module.link, FRAMES, resolution="medium"):
        saved = (tmp_path / ("g-%d.jpg" % f.number)).read_bytes()
        assert f.jpeg == saved
        assert f.jpeg[:2] == b"\xff\xd8" and f.jpeg[-2:] == b"\xff\xd9"
        # And the image is that stream decoded.
        assert f.image.shape == np.asarray(Image.open(io.BytesIO(f.jpeg))).shape


def test_a_jpeg_frames_image_read_late_is_its_own(simulator, tmp_path):
    # A JPEG frame's image is made when first read: read after later frames
    # came and the camera has gone, last first, it is still its own frame's
    # (the moving test pattern differs from frame to frame), and it is kept.
    n = 5
    for_grab, for_module = simulator(name="a"), simulator(name="b")
    done = grab("-n", n, "-o", tmp_path / "g-%d.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    cam = vorncam.open(for_module.link)
    frames = []
    for f in cam:
        assert f.jpeg[:2] == b"\xff\xd8"
        frames.append(f)
        if f.number == n:
            break
    cam.close()
    del cam
    gc.collect()
    pngs = {f.number: read_png(str(tmp_path / ("g-%d.png" % f.number))) for f in frames}
    assert not np.array_equal(pngs[1], pngs[n]), "the frames must differ for this test to tell them apart"
    for f in reversed(frames):
        assert f.image.shape == pngs[f.number].shape
        assert np.array_equal(f.image, pngs[f.number]), "frame %d" % f.number
        assert f.image is f.image


def test_corrupt_data_decoded_around_is_counted(simulator):
    sim = simulator("--corrupt-entropy")
    frames = take(sim.link, 3)
    assert all(f.warnings > 0 for f in frames), [f.warnings for f in frames]
    assert "with corrupt data" in repr(frames[0])


def test_the_default_port_is_vorn_cam_port(simulator, monkeypatch):
    sim = simulator()
    monkeypatch.setenv("VORN_CAM_PORT", sim.link)
    with vorncam.open(type="gray8") as cam:
        assert cam.port == sim.link
        assert cam.grab().image.shape == (60, 80)

@pytest.mark.parametrize("value", [None, ""], ids=["unset", "empty"])
def test_without_vorn_cam_port_the_port_is_com1(simulator, value):
    # com1 is /dev/ttyS0: here the simulator's device, bound over it in a
    # mount namespace of the child's own, so that no real port is touched.
    sim = simulator()
    env = dict(os.environ)
    env.pop("VORN_CAM_PORT", None)
    if value is not None:
        env["VORN_CAM_PORT"] = value
    code = ("import vorncam\n"
            "with vorncam.open(type='gray8') as cam:\n"
            "    print(cam.port, cam.grab().image.shape)\n")
    done = subprocess.run(["unshare", "--mount", "sh", "-c",
                           "{ [ -e /dev/ttyS0 ] || mknod -m 600 /dev/ttyS0 c 4 64; } && "
                           "mount --bind \"$0\" /dev/ttyS0 2>/dev/null || exit 77; exec \"$@\"",
                           os.path.realpath(sim.link), sys.executable, "-c", code],
                          capture_output=True, text=True, env=env, timeout=60)
    if done.returncode == 77 or "unshare failed" in done.stderr:
        pytest.skip("no mount namespace here to put the simulator at /dev/ttyS0")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "com1 (60, 80)\n"


def test_the_context_closes_the_port(simulator):
    sim = simulator()
    with vorncam.open(sim.link) as cam:
        cam.grab()
        assert not cam.closed
    assert cam.closed
    assert sim.wait_log("the PC closed the line")
    with pytest.raises(ValueError, match="the camera is closed"):
        cam.grab()
    cam.close()  # again: nothing
