"""The module's frame rate beside grab's, unpaced, in one run.

    bench_python.py BUILD_DIR [FRAMES] [ROUNDS]

Each round starts, at once and side by side, each on an unpaced simulator
of its own: two Python loops over a camera (for frame in cam: one reads
each frame's jpeg, which the camera only checked, the other its image
too, which decodes it), and vorn_cam_grab writing to /dev/null each
frame's pixels as PPM (decoded, as the second loop has them), as PNG
(decoded and compressed), and the board's JPEG streams (only checked, at
about 0.4 of a decode's cost, as the first loop's: the least a grab run
does). All at 80x64 JPEG, the board's default. A
loop's rate is its own, from its first capture command to its last frame;
grab's is its run's wall time less that of a run of one frame (the
bring-up), over the frames between. Prints a Markdown section for
bench/results.md.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1]
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sim_bin = os.path.join(build, "sim", "vorn_board_sim")
grab_bin = os.path.join(build, "vorn_cam_grab")
python = "/usr/bin/python3"
GRABS = ("ppm", "png", "jpg")
WHAT = {"ppm": "decoded, as `frame.image`", "png": "decoded and compressed", "jpg": "the board's stream, checked only"}
# The loops: what each reads of every frame.
LOOPS = ("jpeg", "image")
LOOP_NAME = {"jpeg": "reading `frame.jpeg`", "image": "reading `frame.jpeg` and `frame.image`"}

LOOP = """
import sys, time, vorncam
n, image = int(sys.argv[2]), sys.argv[3] == "image"
with vorncam.open(sys.argv[1]) as cam:
    start = time.monotonic()
    for frame in cam:
        frame.jpeg
        if image:
            frame.image
        if frame.number == n:
            break
    print(n / (time.monotonic() - start))
"""


class Simulator:
    def __init__(self, folder, name):
        self.link = os.path.join(folder, name)
        self.proc = subprocess.Popen([sim_bin, "--no-pace", "--quiet", "--link", self.link],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not self.proc.stdout.readline():
            raise SystemExit("bench_python: the simulator did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def grab_command(link, n, fmt):
    return [grab_bin, "-q", "-n", str(n), "--format", fmt, "-o", "-", link]


def timed(command):
    """Starts command, its output to /dev/null; a function that waits for it
    and gives its wall time, from its start to its end as a thread of its
    own saw it."""
    result = {}

    def run():
        start = time.monotonic()
        result["done"] = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        result["wall"] = time.monotonic() - start

    t = threading.Thread(target=run)
    t.start()

    def wait():
        t.join()
        if result["done"].returncode != 0:
            raise SystemExit("bench_python: %s failed: %s" % (command[0], result["done"].stderr.decode()))
        return result["wall"]
    return wait


def grab_rate(link, fmt, wall):
    one = timed(grab_command(link, 1, fmt))()
    return (frames - 1) / (wall - one)


def measure():
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    rows = {k: [] for k in LOOPS + GRABS}
    with tempfile.TemporaryDirectory() as folder:
        sims = {k: Simulator(folder, k) for k in rows}
        try:
            for _ in range(rounds):
                loops = {k: subprocess.Popen([python, "-c", LOOP, sims[k].link, str(frames), k], env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                         for k in LOOPS}
                waits = {fmt: timed(grab_command(sims[fmt].link, frames, fmt)) for fmt in GRABS}
                for k, loop in loops.items():
                    out, err = loop.communicate()
                    if loop.returncode != 0:
                        raise SystemExit("bench_python: the loop failed: " + err)
                    rows[k].append(float(out))
                walls = {fmt: wait() for fmt, wait in waits.items()}
                for fmt in GRABS:
                    rows[fmt].append(grab_rate(sims[fmt].link, fmt, walls[fmt]))
        finally:
            for s in sims.values():
                s.stop()
    return rows


def report(rows, load_start, load_end):
    median = {k: statistics.median(v) for k, v in rows.items()}
    ratio = {(k, fmt): statistics.median(l / g for l, g in zip(rows[k], rows[fmt])) for k in LOOPS for fmt in GRABS}
    each = {k: " / ".join("%.0f" % r for r in v) for k, v in rows.items()}
    print("## 7. The Python module beside grab")
    print()
    print("Run on %s with `bash bench/python/run_python_bench.sh` (Release build in %s), load average %s"
          % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.path.basename(build.rstrip("/")), load_start))
    print("at the start and %s at the end. %d rounds of %d frames of JPEG at 80x64 (`small`), each round's"
          % (load_end, rounds, frames))
    print("five readers at once, each against an unpaced simulator of its own (`--no-pace --quiet`). The loops")
    print("are `for frame in cam` in /usr/bin/python3: the camera only checks each stream, as grab's `.jpg`")
    print("output does, and a frame's image is decoded when first read; one loop reads each frame's `jpeg`")
    print("(bytes), the other its `image` too (a numpy array: a decode, as grab's `--format ppm`). Each is timed")
    print("from its first capture command to its last frame; grab's rate is its run's wall time less a")
    print("one-frame run's (the bring-up, about 0.5 s), over the frames between. Ratios are the medians of")
    print("each round's.")
    print()
    print("| reader | frames a second (median) | each round | loop reading `jpeg` over it | loop reading `image` over it |")
    print("|---|---:|---|---:|---:|")
    for k in LOOPS:
        print("| Python loop over `vorncam.open()`, %s | %.0f | %s | | |" % (LOOP_NAME[k], median[k], each[k]))
    for fmt in GRABS:
        print("| `vorn_cam_grab -n N -o - --format %s` (%s) | %.0f | %s | %.2f | %.2f |"
              % (fmt, WHAT[fmt], median[fmt], each[fmt], ratio["jpeg", fmt], ratio["image", fmt]))
    print()
    print("| measure | result | target | |")
    print("|---|---|---|---|")
    for k in LOOPS:
        for fmt in ("ppm", "jpg"):
            r = ratio[k, fmt]
            print("| jpeg 80x64, unpaced: the Python loop %s, frames a second over grab's (%s) | %.2f | >= 0.9 | %s |"
                  % (LOOP_NAME[k], WHAT[fmt], r, "met" if r >= 0.9 else "not met"))
    print()


def main():
    load_start = " ".join(open("/proc/loadavg").read().split()[:3])
    rows = measure()
    report(rows, load_start, " ".join(open("/proc/loadavg").read().split()[:3]))


main()
