"""The protocol description and its Python example, against the simulator.

    protocol_example.py SIMULATOR EXAMPLE PROTOCOL_MD

The 36 configuration words of protocol.md are the example's; the example,
run as a user runs it, takes one frame of every type from the simulator
showing a known picture, and the file it writes holds exactly the bytes the
layouts of protocol.md give for that picture (a JPEG: one whole stream of
the frame's size). Exit status 0 passed, 1 failed, 77 skipped.
"""
import importlib
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def load_example(path):
    # The example is a script, not an installed module: import it from its folder.
    sys.dont_write_bytecode = True  # no __pycache__ beside the example in the tree
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    try:
        return importlib.import_module(os.path.splitext(os.path.basename(path))[0])
    finally:
        sys.path.pop(0)


def check_word_table(example, protocol_md):
    rows = re.findall(r"^\| (\w+) \| (snapshot|video) \| ([0-9A-F]{2} [0-9A-F]{2}) \| ([0-9A-F]{2} [0-9A-F]{2}) \| "
                      r"([0-9A-F]{2} [0-9A-F]{2}) \|$", open(protocol_md).read(), re.M)
    check(len(rows) == 12, "protocol.md's table of configuration words has %d rows, not 12" % len(rows))
    for name, mode, *words in rows:
        for res, word in zip(("small", "medium", "large"), words):
            got = example.config_word(example.TYPES[name], example.RESOLUTIONS[res][0], mode == "video")
            check("%02X %02X" % (got >> 8, got & 0xFF) == word,
                  "%s %s %s: protocol.md says %s, the example sends %04X" % (name, mode, res, word, got))


# The layouts of protocol.md, written out once more from the text.
def pack(type_name, pixels):
    out = bytearray()
    if type_name == "gray2":
        for i in range(0, len(pixels), 4):
            a, b, c, d = (p >> 6 for p in pixels[i:i + 4])
            out.append(a << 6 | b << 4 | c << 2 | d)
    elif type_name == "gray4":
        for i in range(0, len(pixels), 2):
            out.append((pixels[i] >> 4) << 4 | pixels[i + 1] >> 4)
    elif type_name == "gray8":
        out += bytes(pixels)
    elif type_name == "rgb12":
        samples = [v >> 4 for v in pixels]  # r, g, b, r, g, b, ...
        for i in range(0, len(samples), 2):
            out.append(samples[i] << 4 | samples[i + 1])
    elif type_name == "rgb16":
        for i in range(0, len(pixels), 3):
            r, g, b = pixels[i] >> 3, pixels[i + 1] >> 2, pixels[i + 2] >> 3
            word = r << 11 | g << 5 | b
            out += bytes([word >> 8, word & 0xFF])
    return bytes(out)


def scale(pixels, width, height, channels, new_width, new_height):
    """Nearest-pixel scaling, as the simulator fits a picture to the frame."""
    out = []
    for y in range(new_height):
        for x in range(new_width):
            i = ((y * height // new_height) * width + x * width // new_width) * channels
            out += pixels[i:i + channels]
    return out


def jpeg_frame_size(stream):
    """(width, height) from the stream's start-of-frame segment, or None."""
    i = 2
    while i + 4 <= len(stream) and stream[i] == 0xFF:
        marker, length = stream[i + 1], stream[i + 2] << 8 | stream[i + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            return stream[i + 7] << 8 | stream[i + 8], stream[i + 5] << 8 | stream[i + 6]
        i += 2 + length
    return None


class Simulator:
    def __init__(self, binary, folder, args):
        self.link = os.path.join(folder, "link")
        self.proc = subprocess.Popen([binary, "--no-pace", "--quiet", "--link", self.link] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()  # the device, once the line is up
        if not first:
            raise RuntimeError("the simulator did not start: " + self.proc.stderr.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_example(python, example, folder, link, args):
    out = os.path.join(folder, "frame.out")
    if os.path.exists(out):
        os.remove(out)
    done = subprocess.run([python, example] + args + [link, out], capture_output=True, text=True, timeout=120)
    data = open(out, "rb").read() if os.path.exists(out) else None
    return done, data


def main():
    sim_binary, example_path, protocol_md = sys.argv[1:4]
    try:
        import serial  # noqa: F401
    except ImportError:
        print("SKIP: %s has no pyserial (Debian package python3-serial)" % sys.executable)
        return SKIP
    example = load_example(example_path)
    check_word_table(example, protocol_md)

    rng = random.Random(7)
    gray = [rng.randrange(256) for _ in range(80 * 60)]
    colour = [rng.randrange(256) for _ in range(80 * 60 * 3)]
    python = sys.executable
    with tempfile.TemporaryDirectory() as folder:
        pgm = os.path.join(folder, "gray.pgm")
        ppm = os.path.join(folder, "colour.ppm")
        open(pgm, "wb").write(b"P5\n80 60\n255\n" + bytes(gray))
        open(ppm, "wb").write(b"P6\n80 60\n255\n" + bytes(colour))

        cases = [  # picture, example's arguments, what the file must hold
            (pgm, ["--type", "gray2"], pack("gray2", gray)),
            (pgm, ["--type", "gray4"], pack("gray4", gray)),
            (pgm, ["--type", "gray8", "--video"], pack("gray8", gray)),
            (pgm, ["--type", "gray2", "--resolution", "large"], pack("gray2", scale(gray, 80, 60, 1, 320, 240))),
            (ppm, ["--type", "rgb12"], pack("rgb12", colour)),
            (ppm, ["--type", "rgb16", "--resolution", "medium"], pack("rgb16", scale(colour, 80, 60, 3, 160, 120))),
            (ppm, ["--type", "jpeg"], (80, 64)),
            (ppm, ["--type", "jpeg", "--video", "--resolution", "large"], (320, 240)),
        ]
        for picture, args, want in cases:
            sim = Simulator(sim_binary, folder, [picture])
            try:
                done, data = run_example(python, example_path, folder, sim.link, args)
            finally:
                sim.stop()
            what = "grab_one.py " + " ".join(args)
            check(done.returncode == 0, "%s ended with %d: %s" % (what, done.returncode, done.stderr.strip()))
            if data is None:
                check(False, what + " wrote no file")
            elif isinstance(want, bytes):
                check(data == want, "%s wrote %d bytes, not the %d bytes of the picture packed as protocol.md says"
                      % (what, len(data), len(want)))
            else:
                check(data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9",
                      "%s wrote no JPEG stream from start marker through end marker" % what)
                check(data.find(b"\xff\xd9") == len(data) - 2, "%s wrote bytes after the end marker" % what)
                check(jpeg_frame_size(data) == want, "%s wrote a %s picture, not %s" % (what, jpeg_frame_size(data), want))

        # A board that does not take the settings: a message and status 1,
        # no file.
        sim = Simulator(sim_binary, folder, ["--echo-swapped"])
        try:
            started = time.monotonic()
            done, data = run_example(python, example_path, folder, sim.link, ["--type", "gray8"])
        finally:
            sim.stop()
        check(done.returncode == 1 and "wrong echo" in done.stderr and data is None,
              "against a swapped echo: status %d, message %r, file %s" % (done.returncode, done.stderr, data is not None))
        check(time.monotonic() - started < 10, "a wrong echo was reported only after a time-out")

        done, data = run_example(python, example_path, folder, os.path.join(folder, "no-such-port"), [])
        check(done.returncode == 1 and "no-such-port" in done.stderr and data is None,
              "without a port: status %d, message %r" % (done.returncode, done.stderr))

        # A Python without pyserial (-S: no site packages) is told how to get it.
        done = subprocess.run([python, "-S", example_path, os.path.join(folder, "no-such-port"),
                               os.path.join(folder, "out")], capture_output=True, text=True, timeout=60)
        check(done.returncode == 1 and "pip install pyserial" in done.stderr and "python3-serial" in done.stderr
              and "Traceback" not in done.stderr,
              "without pyserial: status %d, message %r" % (done.returncode, done.stderr))

    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
