#!/usr/bin/env python3
"""The setup program's video mode selection under SeaBIOS with QEMU's standard VGA, whose VGA BIOS
is an independent VBE implementation. QEMU's own loader turns "vga=" into vid_mode; the kernel
core's bootinfo prints what arrived in screen_info and edid_info.

  vesa_1024x768x16  vga=0x317: screen_info holds the mode's exact fields, the frame-buffer base is
                    the VGA's PCI memory BAR as QEMU reports it, and a QMP screendump has the size
  edid_off          the same with -device VGA,edid=off: edid_info keeps the fill pattern
  ask_position      vga=ask: Enter shows the menu (three columns); the menu character of a VESA
                    graphics mode, typed over QMP, sets that mode
  ask_scan          "scan" probes the BIOS card and lists again; Enter alone keeps the current mode
  ask_timeout       vga=ask and no key: after 30 clock seconds the current mode is kept
  undefined_number  vga=0x999: the undefined-mode line, then the menu; the space bar keeps the mode
  ext_restore       vga=ext (80x50): the old 25 rows are back on the text screen and the new rows
                    below them are blank (read through QMP pmemsave of 0xb8000)

Every run ends when the kernel core says "video: ready" and the host has looked; the run fails on
any line that reports an error.

usage: run-video.py --case NAME --image BOOTIMAGE --initrd CPIO --work DIR
"""
import argparse
import json
import os
import re
import socket
import subprocess
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from checker import Checker  # noqa: E402

APPEND = "console=ttyS0 earlyprintk=serial,ttyS0,115200 kavon.script=/video.script"
READY = "video: ready"
MENU_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
ENTRY_PROMPT = 'Enter a video mode or "scan" to scan for additional modes: '
HEADER = "Mode: Resolution:  Type: "
ERROR_LINES = re.compile(r"FAIL|ERROR|error:|panic|-- System halted|Unable to boot", re.I)
VRAM_BYTES = 16 << 20  # QEMU's standard VGA: vgamem_mb=16


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace").replace("\r\n", "\n").replace("\r", "")


class Qmp:
    def __init__(self, path, deadline, proc):
        while True:
            if proc.poll() is not None:
                raise SystemExit(f"run-video: QEMU ended with status {proc.returncode} before QMP came up")
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("run-video: QMP socket never came up")
                time.sleep(0.1)
        self.buf = b""
        self.reply()  # greeting
        self.command("qmp_capabilities")

    def reply(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("run-video: QMP closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **args):
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        while True:
            r = self.reply()
            if "return" in r or "error" in r:
                if "error" in r:
                    raise SystemExit(f"run-video: QMP {name}: {r['error']}")
                return r["return"]

    def keys(self, text):
        names = {" ": "spc", "\r": "ret"}
        for ch in text:
            self.command("send-key", keys=[{"type": "qcode", "data": names.get(ch, ch)}])
            time.sleep(0.15)


class Run:
    def __init__(self, a, append, qemu_extra):
        os.makedirs(a.work, exist_ok=True)
        self.serial = os.path.join(a.work, "serial.log")
        # A socket path has room for about 100 bytes: the build folder may be deeper than that.
        self.sockdir = tempfile.mkdtemp(prefix="kavon-video-")
        qmp = os.path.join(self.sockdir, "qmp.sock")
        for f in (self.serial,):
            if os.path.exists(f):
                os.remove(f)
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", "256M", "-nic", "none", "-display", "none",
               "-no-reboot", "-serial", f"file:{self.serial}", "-qmp", f"unix:{qmp},server=on,wait=off",
               "-kernel", a.image, "-initrd", a.initrd, "-append", f"{APPEND} {append}"] + qemu_extra
        print(" ".join(cmd))
        self.proc = subprocess.Popen(cmd)
        self.deadline = time.monotonic() + a.timeout
        self.qmp = Qmp(qmp, self.deadline, self.proc)

    def text(self):
        return read(self.serial)

    def wait_for(self, what, after=0):
        while time.monotonic() < self.deadline:
            t = self.text()
            if what in t[after:]:
                return t.index(what, after) + len(what)
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        print(self.text())
        raise SystemExit(f"run-video: {what!r} never appeared on the serial console")

    def end(self):
        if self.proc.poll() is None:
            try:
                self.qmp.command("quit")
            except SystemExit:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.sockdir, ignore_errors=True)


def video_fields(text):
    """The bootinfo lines as a dictionary of their words."""
    f = {}
    m = re.search(r"video: vid_mode (\S+) mode (\S+) cols (\d+) lines (\d+) points (\d+) isVGA (\S+)", text)
    if m:
        f.update(zip(("vid_mode", "mode", "cols", "lines", "points", "isVGA"), m.groups()))
    m = re.search(r"video: lfb (\d+)x(\d+)x(\d+) base (\S+) size (\S+) linelength (\d+) pages (\d+) "
                  r"attributes (\S+)", text)
    if m:
        f.update(zip(("width", "height", "depth", "base", "size", "linelength", "pages", "attributes"),
                     m.groups()))
    m = re.search(r"video: colours (\S+) (\S+) (\S+) (\S+) pm", text)
    if m:
        f["colours"] = m.groups()
    m = re.search(r"edid: ((?:[0-9a-f]{2} ){8})sum (\S+)", text)
    if m:
        f["edid_head"], f["edid_sum"] = m.group(1).strip(), m.group(2)
    return f


def menu_cells(listing):
    """(character, id, width, size text, card) of each cell of a menu listing."""
    return re.findall(r"(\S| ) ([0-9A-F]{3,4}) +(\d+)x(\S+) +(\S+) *", listing)


def vga_bar(qmp):
    for bus in qmp.command("query-pci"):
        for dev in bus["devices"]:
            if dev["class_info"].get("class") == 0x0300:
                for bar in dev["regions"]:
                    if bar["type"] == "memory" and bar["bar"] == 0:
                        return bar["address"]
    return None


def screendump_size(qmp, work):
    path = os.path.join(work, "screen.ppm")
    if os.path.exists(path):
        os.remove(path)
    qmp.command("screendump", filename=path)
    with open(path, "rb") as f:
        head = f.read(64).split(b"\n")
    return (head[0], int(head[1].split()[0]), int(head[1].split()[1]))


def check_errors(c, text, allowed=()):
    bad = [l for l in text.splitlines() if ERROR_LINES.search(l) and not any(a in l for a in allowed)]
    c.eq("no error lines", bad, [])


def case_vesa(a, c, edid_off=False):
    extra = ["-vga", "none", "-device", "VGA,edid=off"] if edid_off else ["-vga", "std"]
    r = Run(a, "vga=0x317", extra)
    try:
        r.wait_for(READY)
        text = r.text()
        f = video_fields(text)
        base = vga_bar(r.qmp)
        dump = screendump_size(r.qmp, a.work)
    finally:
        r.end()
    print(text)
    c.eq("vid_mode as asked", f.get("vid_mode"), "0x0317")
    c.eq("linear frame buffer", f.get("isVGA"), "0x23")
    c.eq("mode", (f.get("width"), f.get("height"), f.get("depth")), ("1024", "768", "16"))
    c.eq("line length", f.get("linelength"), "2048")
    c.eq("colour masks 5:6:5", f.get("colours"), ("5/11", "6/5", "5/0", "0/0"))
    c.eq("frame-buffer size in 64 KiB units", f.get("size"), f"0x{VRAM_BYTES >> 16:x}")
    c.eq("image pages beyond the first", f.get("pages"), str(VRAM_BYTES // (2048 * 768) - 1))
    c.eq("frame-buffer base is the VGA's BAR 0", int(f.get("base", "0"), 16), base)
    c.eq("attributes: supported, colour, graphics, linear", int(f.get("attributes", "0"), 16) & 0x99, 0x99)
    c.eq("screendump", dump, (b"P6", 1024, 768))
    if edid_off:
        c.eq("EDID fill pattern", (f.get("edid_head"), f.get("edid_sum")), (" ".join(["13"] * 8), "0x80"))
    else:
        c.eq("EDID header and checksum", (f.get("edid_head"), f.get("edid_sum")),
             ("00 ff ff ff ff ff ff 00", "0x00"))
    check_errors(c, text)


def case_ask_position(a, c):
    r = Run(a, "vga=ask", ["-vga", "std"])
    try:
        at = r.wait_for(MENU_PROMPT)
        r.qmp.keys("\r")
        end = r.wait_for(ENTRY_PROMPT, at)
        listing = r.text()[at:end]
        cells = menu_cells(listing)
        graphics = [x for x in cells if x[4] == "VESA" and "x" in x[3] and x[0] != " "]
        if not graphics:
            print(listing)
            raise SystemExit("run-video: no VESA graphics mode with a menu character")
        ch, ident, width, size, _ = graphics[-1]
        height, depth = size.split("x")
        r.qmp.keys(ch + "\r")
        r.wait_for(READY, end)
        text = r.text()
        dump = screendump_size(r.qmp, a.work)
    finally:
        r.end()
    print(text)
    c.eq("header three times on a line", f"{HEADER}{HEADER}{HEADER}\n" in listing, True)
    c.eq("VGA modes listed first", [x[1] for x in cells[:7]], ["F00", "F01", "F02", "F03", "F05", "F06", "F07"])
    f = video_fields(text)
    position = "0123456789abcdefghijklmnopqrstuvwxyz".index(ch)
    c.eq("vid_mode is the position typed", f.get("vid_mode"), f"0x{int(ch, 36) & 0xffff:04x}")
    c.eq("the position counts listed entries", cells.index(graphics[-1]), position)
    c.eq("mode of the listed entry", (f.get("width"), f.get("height"), f.get("depth")), (width, height, depth))
    c.eq("screendump", dump, (b"P6", int(width), int(height)))
    check_errors(c, text)


def case_ask_scan(a, c):
    r = Run(a, "vga=ask", ["-vga", "std"])
    try:
        at = r.wait_for(MENU_PROMPT)
        r.qmp.keys("\r")
        first = r.wait_for(ENTRY_PROMPT, at)
        r.qmp.keys("scan\r")
        second = r.wait_for(ENTRY_PROMPT, first)
        r.qmp.keys("\r")
        r.wait_for(READY, second)
        text = r.text()
    finally:
        r.end()
    print(text)
    c.eq("scan echoed, then the list again", text[first:second].startswith("scan\n" + HEADER), True)
    before = menu_cells(text[at:first])
    after = menu_cells(text[first:second])
    c.eq("the first listing's cells come again first", after[:len(before)] == before and len(before) > 20, True)
    c.eq("BIOS card cells only after the scan", [x for x in before if x[4] == "BIOS"], [])
    f = video_fields(text)
    c.eq("empty entry keeps the current mode", (f.get("vid_mode"), f.get("mode"), f.get("lines")),
         ("0x0f04", "0x03", "25"))
    check_errors(c, text)


def case_ask_timeout(a, c):
    r = Run(a, "vga=ask", ["-vga", "std"])
    try:
        at = r.wait_for(MENU_PROMPT)
        started = time.monotonic()
        r.wait_for(READY, at)
        waited = time.monotonic() - started
        text = r.text()
    finally:
        r.end()
    print(text)
    print(f"menu time-out after {waited:.1f} s")
    c.eq("the menu waited for the clock", waited > 20, True)
    c.eq("no list without a key", HEADER in text, False)
    f = video_fields(text)
    c.eq("current mode kept", (f.get("vid_mode"), f.get("mode"), f.get("cols"), f.get("lines")),
         ("0x0f04", "0x03", "80", "25"))
    check_errors(c, text)


def case_undefined(a, c):
    r = Run(a, "vga=0x999", ["-vga", "std"])
    try:
        at = r.wait_for("Undefined video mode number: 999\n" + MENU_PROMPT)
        r.qmp.keys(" ")
        r.wait_for(READY, at)
        text = r.text()
    finally:
        r.end()
    print(text)
    f = video_fields(text)
    c.eq("space keeps the current mode", (f.get("vid_mode"), f.get("mode")), ("0x0f04", "0x03"))
    c.eq("the message came once", text.count("Undefined video mode number"), 1)
    check_errors(c, text)


def case_ext_restore(a, c):
    r = Run(a, "vga=ext quiet", ["-vga", "std"])
    try:
        r.wait_for(READY)
        text = r.text()
        dump = os.path.join(a.work, "text.bin")
        if os.path.exists(dump):
            os.remove(dump)
        r.qmp.command("pmemsave", val=0xB8000, size=80 * 50 * 2, filename=dump)
        time.sleep(0.5)
        cells = open(dump, "rb").read()
    finally:
        r.end()
    print(text)
    f = video_fields(text)
    c.eq("80x50 text", (f.get("vid_mode"), f.get("cols"), f.get("lines"), f.get("points")),
         ("0xfffe", "80", "50", "8"))
    rows = [cells[i * 160:(i + 1) * 160] for i in range(50)]
    chars = ["".join(chr(b) for b in row[0::2]) for row in rows]
    for i, line in enumerate(chars):
        if line.strip():
            print(f"row {i:2}: {line.rstrip()}")
    # The mode set cleared the screen: SeaBIOS's banner on it now is the saved copy put back.
    c.eq("the old screen's first row is back", "SeaBIOS" in chars[0], True)
    c.eq("the new last row is blank with attribute 7", rows[49], b"\x20\x07" * 80)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()
    c = Checker()
    cases = {
        "vesa_1024x768x16": lambda: case_vesa(a, c),
        "edid_off": lambda: case_vesa(a, c, edid_off=True),
        "ask_position": lambda: case_ask_position(a, c),
        "ask_scan": lambda: case_ask_scan(a, c),
        "ask_timeout": lambda: case_ask_timeout(a, c),
        "undefined_number": lambda: case_undefined(a, c),
        "ext_restore": lambda: case_ext_restore(a, c),
    }
    if a.case not in cases:
        raise SystemExit(f"unknown case {a.case}")
    cases[a.case]()
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
