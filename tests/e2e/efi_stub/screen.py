#!/usr/bin/env python3
"""Boots a guest through run-qemu with a QMP socket and acts on the screen while it runs.

usage: screen.py box X Y W H RRGGBB -- RUN-QEMU-COMMAND...
       screen.py key TEXT -- RUN-QEMU-COMMAND...

box: once the console shows "screen: box shown", the guest is paused and QEMU's screendump taken:
the pixels inside the rectangle must have the colour, those just outside must not, and the frame
buffer base that the kernel core reports ("video: lfb ... base 0x... ext_base 0x...") must be the display
controller's memory BAR as QEMU reports it (query-pci).
key: once the console shows TEXT, the Enter key is pressed on the emulated keyboard.
The run-qemu verdict is the test's, failed further by any check above.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def fail(text):
    print(f"screen.py: FAIL: {text}", file=sys.stderr, flush=True)
    return 1


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rwb")
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise OSError("QMP closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def command(self, name, **arguments):
        req = {"execute": name}
        if arguments:
            req["arguments"] = arguments
        self.file.write(json.dumps(req).encode() + b"\n")
        self.file.flush()
        reply = self._read()
        if "error" in reply:
            raise OSError(f"QMP {name}: {reply['error']}")
        return reply["return"]


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"not an 8-bit P6 image: {fields}")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:]


def display_bar(qmp):
    for bus in qmp.command("query-pci"):
        for dev in bus["devices"]:
            if dev["class_info"]["class"] == 0x0300:
                for region in dev["regions"]:
                    if region["bar"] == 0 and region["type"] == "memory":
                        return region["address"]
    return None


def wait_for(log, text, proc, deadline):
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(log, "rb") as f:
                if text.encode() in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


def check_box(qmp, args, log, workdir):
    x, y, w, h = (int(v) for v in args[:4])
    colour = bytes.fromhex(args[4])
    qmp.command("stop")
    shot = os.path.join(workdir, "screen.ppm")
    qmp.command("screendump", filename=shot)
    bar = display_bar(qmp)
    qmp.command("cont")
    width, height, pixels = read_ppm(shot)

    def pixel(px, py):
        i = 3 * (py * width + px)
        return pixels[i:i + 3]

    errors = []
    inside = [(x, y), (x + w - 1, y), (x, y + h - 1), (x + w - 1, y + h - 1), (x + w // 2, y + h // 2)]
    outside = [(x - 1, y), (x + w, y), (x, y - 1), (x, y + h), (0, 0)]
    for p in inside:
        if pixel(*p) != colour:
            errors.append(f"pixel {p} is {pixel(*p).hex()}, not {colour.hex()}")
    for p in outside:
        if pixel(*p) == colour:
            errors.append(f"pixel {p} outside the box has its colour")
    with open(log, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    m = re.search(r"video: lfb (\d+)x(\d+)x\d+ base (0x[0-9a-f]+) .* ext_base (0x[0-9a-f]+)", text)
    if not m:
        errors.append("no bootinfo line with a frame buffer")
    else:
        base = int(m.group(3), 16) | int(m.group(4), 16) << 32
        if (int(m.group(1)), int(m.group(2))) != (width, height):
            errors.append(f"screen_info {m.group(1)}x{m.group(2)} but the screen is {width}x{height}")
        if bar is None or base != bar:
            errors.append(f"frame buffer at {base:#x}, display BAR 0 at {bar if bar is None else hex(bar)}")
    return errors


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    mode, margs, cmd = argv[0], argv[1:cut], argv[cut + 1:]
    workdir = tempfile.mkdtemp(prefix="screen-")
    log = os.path.join(workdir, "serial.log")
    sock = os.path.join(workdir, "qmp.sock")
    extra_at = cmd.index("--") if "--" in cmd else len(cmd)
    cmd = cmd[:extra_at] + ["--serial-log", log] + (cmd[extra_at:] or ["--"]) + [
        "-qmp", f"unix:{sock},server=on,wait=off"]
    proc = subprocess.Popen(cmd)
    errors = []
    try:
        deadline = time.monotonic() + 170
        qmp = None
        trigger = "screen: box shown" if mode == "box" else margs[0]
        if not wait_for(log, trigger, proc, deadline):
            errors.append(f"the console never showed {trigger!r}")
        else:
            qmp = Qmp(sock, deadline)
            if mode == "box":
                errors += check_box(qmp, margs, log, workdir)
            else:
                qmp.command("send-key", keys=[{"type": "qcode", "data": "ret"}])
        status = proc.wait()
    except (OSError, ValueError) as e:
        errors.append(str(e))
        status = proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    for e in errors:
        fail(e)
    return status if status else (1 if errors else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
