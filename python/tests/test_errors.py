"""Failures: each is an exception of its own class under vorncam.Error, with
the words vorn_cam_grab prints for the same failure (without its name) and
the exit status grab ends with, grab run beside the module on a simulator
with the same fault."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import vorncam
from conftest import grab, grab_failure, python_child

# The fault, what grab and the module ask of the board, the frames that
# come before the failure, and the class it must raise.
CASES = [
    # name, simulator arguments (None: no simulator), type, time-out (s), good frames, class
    ("missing", None, "jpeg", 0.1, 0, vorncam.NoDeviceError),
    ("silent", ["--no-echo"], "jpeg", 0.1, 0, vorncam.NoEchoError),
    ("bad echo", ["--echo-swapped"], "jpeg", 0.1, 0, vorncam.BadEchoError),
    ("hang-up", ["--hangup-after", "2"], "gray8", 1, 2, vorncam.HangUpError),
    ("stops sending", ["--stall", "0.5"], "jpeg", 0.2, 0, vorncam.TimeoutError),
    ("short frame", ["--short-raw", "100"], "gray4", 0.2, 0, vorncam.ShortFrameError),
    ("no JPEG frame", ["--babble"], "jpeg", 1, 0, vorncam.NoFrameError),
    ("damaged", ["--corrupt-jpeg"], "jpeg", 1, 0, vorncam.DamagedFrameError),
]


def module_failure(link, kind, timeout, good):
    """The exception of the module's run on link: opening it, then each frame."""
    with pytest.raises(vorncam.Error) as caught:
        with vorncam.open(link, type=kind, timeout=timeout) as cam:
            for n in range(1, good + 1):
                assert cam.grab().number == n
            cam.grab()
    return caught.value


@pytest.mark.parametrize("name,args,kind,timeout,good,cls", CASES, ids=[c[0] for c in CASES])
def test_each_failure_in_grabs_words(simulator, tmp_path, name, args, kind, timeout, good, cls):
    if args is None:
        link_grab = link_module = str(tmp_path / "nothing-here")
    else:
        link_grab, link_module = simulator(*args, name="a").link, simulator(*args, name="b").link
    common = ["-t", kind, "--timeout", int(timeout * 1000), "-o", tmp_path / "f-%d.png"]
    done = grab(*common, "-n", good + 1, link_grab)
    e = module_failure(link_module, kind, timeout, good)
    assert type(e) is cls
    assert e.status == cls.status == done.returncode
    words = grab_failure(done).replace(link_grab, link_module)
    if cls is vorncam.DamagedFrameError:
        # grab prints the JPEG library's message on a line of its own above
        # its own; with --keep-going it gives the frame's failure in one line.
        assert e.jpeg_message and e.jpeg_message in done.stderr.splitlines()
        kept = grab(*common, "-n", 1, "--keep-going", link_grab)
        words = grab_failure(kept).replace(link_grab, link_module)
        assert words.endswith("; skipped")
        words = words[:-len("; skipped")]
    else:
        assert e.jpeg_message is None
    assert str(e) == words
    assert isinstance(e, vorncam.Error)


def test_a_busy_port_names_its_holder(simulator, tmp_path):
    sim = simulator()
    holder = python_child("import sys, vorncam\n"
                          "cam = vorncam.open(sys.argv[1])\n"
                          "print('up', flush=True)\n"
                          "sys.stdin.read()\n".replace("sys.argv[1]", repr(sim.link)))
    try:
        up = holder.stdout.readline()
        if up != "up\n":
            holder.kill()
            pytest.fail("the holder did not open the port: " + holder.communicate()[1])
        done = grab("--timeout", 100, "-o", tmp_path / "f.png", sim.link)
        with pytest.raises(vorncam.BusyError) as caught:
            vorncam.open(sim.link, timeout=0.1)
        e = caught.value
        assert e.status == vorncam.BusyError.status == done.returncode == 4
        assert str(e) == grab_failure(done)
        assert str(e) == "%s: busy, held by another program: python3 (pid %d)" % (sim.link, holder.pid)
        assert isinstance(e, vorncam.PortError)
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to run as another user")
def test_permission_denied_names_the_way_in(simulator, tmp_path):
    # As nobody, on the device itself (the link is in a folder of root's).
    sim = simulator()
    device = os.path.realpath(sim.link)
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    done = subprocess.run(as_nobody + [os.environ["VORN_CAM_GRAB"], "-q", "--timeout", "100", "-o", "/tmp/x.png",
                                       device], capture_output=True, text=True, timeout=60)
    module = subprocess.run(as_nobody + [sys.executable, "-c",
                                         "import sys, vorncam\n"
                                         "try:\n"
                                         "    vorncam.open(sys.argv[1], timeout=0.1)\n"
                                         "except vorncam.PermissionError as e:\n"
                                         "    print(e.status, e, sep='\\n')\n"
                                         "    sys.exit(0 if isinstance(e, PermissionError) else 1)\n"
                                         "sys.exit(2)\n", device], capture_output=True, text=True, timeout=60)
    assert module.returncode == 0, module.stderr
    status, words = module.stdout.rstrip("\n").split("\n")
    assert int(status) == done.returncode == vorncam.PermissionError.status == 3
    assert words == grab_failure(done)
    assert "permission denied" in words


@pytest.mark.parametrize("setting,value,grab_option", [
    ("type", "x", "-t"),
    ("resolution", "huge", "-r"),
    ("flow", "xon", "--flow"),
    ("baud", 0, "--baud"),
    ("baud", 4000001, "--baud"),
    ("baud", 10 ** 30, "--baud"),
])
def test_bad_settings_are_usage_errors_in_grabs_words(tmp_path, setting, value, grab_option):
    done = grab(grab_option, value, tmp_path / "nothing")
    with pytest.raises(vorncam.UsageError) as caught:
        vorncam.open(str(tmp_path / "nothing"), **{setting: value})
    e = caught.value
    assert isinstance(e, ValueError)
    assert e.status == done.returncode == 64
    assert str(e) == done.stderr.splitlines()[0][len("vorn_cam_grab: "):]


@pytest.mark.parametrize("timeout", [0, 0.0004, 600.001, float("nan")])
def test_a_time_out_is_one_ms_to_600_s(tmp_path, timeout):
    with pytest.raises(vorncam.UsageError, match=r"^bad time-out .* \(0\.001 to 600 s\)$"):
        vorncam.open(str(tmp_path / "nothing"), timeout=timeout)


def test_every_exit_status_has_its_class():
    header = os.environ["VORN_EXIT_HEADER"]
    statuses = {name: int(v) for name, v in re.findall(r"^\s*VORN_EXIT_(\w+)\s*=\s*(\d+)", open(header).read(), re.M)}
    assert len(statuses) > 20, header
    del statuses["OK"]
    assert sorted(vorncam.errors) == sorted(statuses.values())
    for status, cls in vorncam.errors.items():
        assert issubclass(cls, vorncam.Error)
        assert cls.status in (status, None)
    # Each failure a camera can meet has a class of its own.
    own = {"DAMAGED_JPEG", "NO_DEVICE", "PERMISSION", "BUSY", "OPEN", "NO_ECHO", "BAD_ECHO", "TIMEOUT", "READ",
           "FRAME", "WRITE", "SHORT_FRAME", "NOT_BACK", "NO_FRAME", "USAGE"}
    for name in own:
        assert vorncam.errors[statuses[name]] is not vorncam.Error, name
    assert len({vorncam.errors[statuses[n]] for n in own}) == len(own)
