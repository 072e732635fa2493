"""reconnect=True: the camera rides out the simulator's unplugging, taking
the interrupted frame again under its number, as grab --reconnect does;
without it the unplugging ends the camera with grab's words."""
import itertools
import threading

import numpy as np
import pytest

import vorncam
from conftest import grab, grab_failure, read_png

FRAMES = 10
REPLUG = ["--replug", "0.3", "--replug-after", "3"]


def test_frames_go_on_across_unplugging(simulator, tmp_path):
    for_grab, for_module = simulator(*REPLUG, name="a"), simulator(*REPLUG, name="b")
    done = grab("--reconnect", "-t", "rgb12", "-n", FRAMES, "-o", tmp_path / "g-%d.png", for_grab.link)
    assert done.returncode == 0, done.stderr
    with vorncam.open(for_module.link, type="rgb12", reconnect=True) as cam:
        frames = list(itertools.islice(cam, FRAMES))
    assert [f.number for f in frames] == list(range(1, FRAMES + 1))
    # Unplugged after frames 3, 6 and 9: the device came back three times.
    assert len(for_module.devices) == 4, for_module.devices
    for f in frames:
        assert np.array_equal(f.image, read_png(str(tmp_path / ("g-%d.png" % f.number)))), f.number


def test_without_reconnect_unplugging_ends_the_camera(simulator, tmp_path):
    for_grab, for_module = simulator(*REPLUG, name="a"), simulator(*REPLUG, name="b")
    done = grab("-n", 4, "-o", tmp_path / "g-%d.png", for_grab.link)
    with vorncam.open(for_module.link) as cam:
        for n in range(1, 4):
            assert cam.grab().number == n
        with pytest.raises(vorncam.HangUpError) as caught:
            cam.grab()
        assert cam.closed
        # The same failure again, not a frame from nowhere.
        with pytest.raises(vorncam.HangUpError):
            cam.grab()
    e = caught.value
    assert e.status == done.returncode == 9
    assert str(e) == grab_failure(done).replace(for_grab.link, for_module.link)
    assert str(e).endswith("the line hung up or reported an error; --reconnect waits for it to come back")


def test_a_port_not_there_yet_is_waited_for(simulator, tmp_path):
    link = str(tmp_path / "link")
    opened = {}

    def open_it():
        try:
            opened["camera"] = vorncam.open(link, type="gray8", reconnect=True)
        except BaseException as e:  # the test's failure, told below
            opened["error"] = e

    t = threading.Thread(target=open_it)
    t.start()
    try:
        t.join(0.8)  # three of the camera's tries find no port
        assert t.is_alive(), opened
        simulator()
        t.join(10)
        assert not t.is_alive()
        assert "error" not in opened, opened
        with opened["camera"] as cam:
            assert cam.grab().image.shape == (60, 80)
    finally:
        t.join(10)
