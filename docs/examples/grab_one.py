#!/usr/bin/python3
"""Takes one frame from the Vorn-CAM board and writes it to a file.

    grab_one.py [--type TYPE] [--resolution RES] [--video] PORT FILE

A JPEG frame is written as the board's stream from its start marker through
its end marker (a .jpg file); a raw frame as the packed bytes the board sent
(see protocol.md for their layout). Needs pyserial: Debian's python3-serial,
or in a virtual environment, python3 -m venv ~/vorn-venv &&
~/vorn-venv/bin/pip install pyserial, and ~/vorn-venv/bin/python3 to run this.
Exit status 0 on success, 1 on a failure, 2 on a usage error.
"""
import argparse
import sys
import time

try:
    import serial
except ImportError:
    sys.exit("grab_one.py needs pyserial: Debian's python3-serial, or in a virtual environment\n"
             "  python3 -m venv ~/vorn-venv && ~/vorn-venv/bin/pip install pyserial\n"
             "and then ~/vorn-venv/bin/python3 grab_one.py ...")

TYPES = {"gray2": 1, "gray4": 2, "gray8": 3, "rgb12": 5, "rgb16": 6, "jpeg": 7}
# code, width, height, height of a JPEG frame
RESOLUTIONS = {"small": (1, 80, 60, 64), "medium": (3, 160, 120, 128), "large": (5, 320, 240, 240)}
# Bits per pixel of each raw type as the board packs it.
PACKED_BITS = {1: 2, 2: 4, 3: 8, 5: 12, 6: 16}

SILENCE_S = 10.0  # give up when the board sends nothing for this long
SETTLE_S = 2.0    # the reader leaves the board this long after the echo


class BoardError(Exception):
    pass


def config_word(type_code, res_code, video):
    """The 16-bit configuration word for these settings."""
    jpeg = type_code == 7
    if not video:
        mode = 1  # snapshot
    else:
        mode = 3 if jpeg else 2  # video JPEG, video raw
    word = type_code | res_code << 3 | res_code << 6 | mode << 9 | 1 << 11 | 0x7 << 12
    if not jpeg:
        word |= 1 << 15
    return word


def packed_size(type_code, width, height):
    return width * height * PACKED_BITS[type_code] // 8


def read_exactly(line, count):
    """count bytes, or BoardError when the board falls silent first."""
    data = bytearray()
    while len(data) < count:
        chunk = line.read(count - len(data))  # returns early after SILENCE_S
        if not chunk:
            raise BoardError("time-out: %d of %d bytes arrived" % (len(data), count))
        data += chunk
    return bytes(data)


def configure(line, word):
    command = bytes([0xAA, 0xCC, word >> 8, word & 0xFF])
    line.reset_input_buffer()
    line.write(command)
    echo = line.read(2)
    if not echo:
        raise BoardError("no echo to the configuration command")
    if echo != command[2:]:
        raise BoardError("wrong echo %s to the configuration command %s" % (echo.hex(" "), command.hex(" ")))


def capture_raw(line, size):
    line.reset_input_buffer()
    line.write(bytes([0xAA, 0x01, 0x00, 0x00]))
    return read_exactly(line, size)


def capture_jpeg(line, limit):
    """The stream from FF D8 through FF D9, without the fill bytes after it;
    BoardError when no start or end marker comes within limit bytes."""
    line.reset_input_buffer()
    line.write(bytes([0xAA, 0x01, 0x00, 0x00]))
    # Everything before the start marker is dropped, extra FF bytes
    # directly before its D8 too.
    previous = None
    for _ in range(limit):
        byte = read_exactly(line, 1)[0]
        if previous == 0xFF and byte == 0xD8:
            break
        previous = byte
    else:
        raise BoardError("no JPEG start marker within %d bytes" % limit)
    stream = bytearray(b"\xff\xd8")
    # The stream ends at the first D9 that directly follows an FF.
    while not (stream[-2] == 0xFF and stream[-1] == 0xD9):
        if len(stream) >= limit:
            raise BoardError("no JPEG end marker within %d bytes" % limit)
        stream += read_exactly(line, 1)
    # Fill bytes make the count from the start marker a multiple of 4.
    read_exactly(line, -len(stream) % 4)
    return bytes(stream)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Takes one frame from the Vorn-CAM board.")
    parser.add_argument("--type", choices=TYPES, default="jpeg")
    parser.add_argument("--resolution", choices=RESOLUTIONS, default="small")
    parser.add_argument("--video", action="store_true", help="configure the board for video instead of snapshots")
    parser.add_argument("port", help="serial device, e.g. /dev/ttyUSB0")
    parser.add_argument("file", help="output file")
    args = parser.parse_args(argv)

    type_code = TYPES[args.type]
    res_code, width, height, jpeg_height = RESOLUTIONS[args.resolution]
    try:
        # 38400 bit/s 8N1 with RTS/CTS hardware flow control.
        with serial.Serial(args.port, 38400, bytesize=8, parity="N", stopbits=1, rtscts=True,
                           timeout=SILENCE_S, inter_byte_timeout=SILENCE_S, write_timeout=SILENCE_S) as line:
            configure(line, config_word(type_code, res_code, args.video))
            time.sleep(SETTLE_S)
            if type_code == 7:
                frame = capture_jpeg(line, width * jpeg_height * 3)
                what = "JPEG stream of %d bytes (%dx%d)" % (len(frame), width, jpeg_height)
            else:
                frame = capture_raw(line, packed_size(type_code, width, height))
                what = "%s frame of %d bytes (%dx%d)" % (args.type, len(frame), width, height)
        with open(args.file, "wb") as out:
            out.write(frame)
    except (serial.SerialException, OSError, BoardError) as e:
        print("grab_one.py: %s: %s" % (args.port, e), file=sys.stderr)
        return 1
    print("%s: %s" % (args.file, what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
