"""list_ports(): the entries and words of vorn_cam_grab --list-ports."""
import subprocess

import pytest

import vorncam
from conftest import GRAB


def grab_lines(*args):
    done = subprocess.run([GRAB, "--list-ports"] + list(args), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    return [] if lines == ["no serial ports found"] else lines


def test_the_system_ports_as_grab_lists_them():
    assert [str(p) for p in vorncam.list_ports()] == grab_lines()


@pytest.mark.parametrize("probe", [False, True], ids=["listed", "probed"])
def test_ports_named_as_grab_lists_them(simulator, tmp_path, probe):
    board, silent = simulator(name="board"), simulator("--no-echo", name="silent")
    missing = str(tmp_path / "missing")
    named = [board.link, silent.link, missing]
    ports = vorncam.list_ports(probe, ports=named)
    assert [str(p) for p in ports] == grab_lines(*(["--probe"] if probe else []), *named)
    mine = ports[-3:]
    assert [p.path for p in mine] == named
    assert mine[0].description.startswith(board.link + " -> /dev/pts/")
    if probe:
        assert [p.state for p in mine] == ["answers like a board", "can be opened; no answer within 1 s", "missing"]
    else:
        assert [p.state for p in mine] == ["can be opened", "can be opened", "missing"]
