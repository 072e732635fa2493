"""The build: the module is built for Debian's python3 (VORN_PYTHON3) even
where another Python comes first on PATH, one without Debian's numpy
(pyenv's, where this machine has it first), and configure says why it
leaves the module out when numpy or pybind11 is missing. Each configures a
tree of its own from the source; the first builds the module there too."""
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ.get("VORN_SOURCE_DIR", "")
CMAKE = os.environ.get("VORN_CMAKE", "cmake")
DEBIAN_PYTHON = "/usr/bin/python3"


@pytest.fixture
def other_python(tmp_path):
    """A folder to put first on PATH whose python3 is not Debian's and has
    no numpy: pyenv's where it comes first on PATH here, else a stand-in
    (Debian's own, without its site folders, so without their numpy)."""
    first = shutil.which("python3")
    if first and os.path.realpath(first) != os.path.realpath(DEBIAN_PYTHON):
        return os.path.dirname(first), first
    folder = tmp_path / "other-python"
    folder.mkdir()
    python3 = folder / "python3"
    python3.write_text("#!/bin/sh\nexec %s -S \"$@\"\n" % DEBIAN_PYTHON)
    python3.chmod(0o755)
    return str(folder), str(python3)


def configure(tree, path_first, *args):
    env = dict(os.environ, PATH=path_first + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    done = subprocess.run([CMAKE, "-S", SOURCE, "-B", str(tree), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                           "-DVORN_BUILD_TESTS=OFF", "-DVORN_BUILD_BENCH=OFF"] + list(args),
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout, env


def cached(tree, name):
    for line in open(os.path.join(str(tree), "CMakeCache.txt")):
        if line.startswith(name + ":"):
            return line.split("=", 1)[1].strip()
    return None


def test_built_for_debians_python_with_another_first_on_path(tmp_path, other_python):
    folder, python3 = other_python
    without_numpy = subprocess.run([python3, "-c", "import numpy"], capture_output=True,
                                   env=dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"]))
    assert without_numpy.returncode != 0, "the Python first on PATH has numpy: no trap to show"
    tree = tmp_path / "tree"
    out, env = configure(tree, folder)
    assert "-- the Python module vorncam is built for %s " % DEBIAN_PYTHON in out, out
    assert cached(tree, "VORN_PYTHON3") == DEBIAN_PYTHON
    built = subprocess.run([CMAKE, "--build", str(tree), "-j6", "--target", "vorncam_python"],
                           capture_output=True, text=True, env=env, timeout=900)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr
    suffix = subprocess.run([DEBIAN_PYTHON, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True).stdout.strip()
    module = tree / "python" / ("vorncam" + suffix)
    assert module.exists(), os.listdir(str(tree / "python"))
    # Debian's python3 takes it, with its numpy, whatever comes first on PATH.
    done = subprocess.run([DEBIAN_PYTHON, "-c", "import vorncam, numpy; print(vorncam.__file__)"],
                          capture_output=True, text=True, env=dict(env, PYTHONPATH=str(tree / "python")))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(module)


@pytest.mark.parametrize("missing", ["numpy", "pybind11"])
def test_configure_says_what_is_missing(tmp_path, other_python, missing):
    folder, python3 = other_python
    if missing == "numpy":
        out, _ = configure(tmp_path / "tree", folder, "-DVORN_PYTHON3=" + python3)
        said = "-- numpy's headers not found for %s (Debian package python3-numpy): " \
               "the Python module vorncam is skipped" % python3
    else:
        out, _ = configure(tmp_path / "tree", folder, "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
        said = "-- pybind11 not found (Debian package pybind11-dev): the Python module vorncam is skipped"
    assert said in out.splitlines(), out
    # The rest is configured as ever.
    assert "vorn_cam_grab" in open(str(tmp_path / "tree" / "Makefile")).read()
    assert "vorncam_python" not in open(str(tmp_path / "tree" / "Makefile")).read()
