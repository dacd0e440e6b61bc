#!/usr/bin/env python3
"""The boot image end to end on the legacy BIOS roads, up to the kernel core's boot script.

  qemu          QEMU's own -kernel loader under SeaBIOS (-append, -initrd)
  grub_linux    GRUB for BIOS from a CD: `linux` and `initrd` (the 32-bit boot protocol)
  grub_linux16  the same with `linux16` and `initrd16` (the setup program runs)
  loader        the head's multiboot test loader, which enters the protected-mode part itself

Every route hands the kernel core the scenario RAM disk and a command line naming its script; the
run passes when the script passed (exit status 0 through isa-debug-exit), the kernel core printed
the command line and the RAM disk it was handed, and its memory map equals the one
SeaBIOS reports on its debug port. The setup program's own line shows on exactly the routes that
run it.

With --halts-with TEXT the boot must instead stop in the decompressor: the console shows TEXT as
the one fatal message, followed by " -- System halted", the kernel core never speaks, and the run
ends at its time-out.

usage: run-bootimage.py --route NAME --image BOOTIMAGE --initrd CPIO --runner scripts/run-qemu
                        --work DIR [--accel tcg|kvm|auto] [--timeout S]
                        [--loader LOADER.bin --protected-mode PART.bin --loader-options TEXT]
                        [--words TEXT] [--expect TEXT ...] [--reject TEXT ...] [--halts-with TEXT]
                        [-- QEMU ARGS]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

APPEND = "console=ttyS0 earlyprintk=serial,ttyS0,115200 kavon.debug_exit kavon.script=/bootimage.script"
# The setup program's own line: it ran, and asked the BIOS about the disks.
SETUP_RAN = "Probing EDD (edd=off to disable)... ok"
DELIVERED = "bootimage ramdisk: delivered whole"
E820_NAMES = {"1": "usable", "2": "reserved", "3": "ACPI data", "4": "ACPI NVS", "5": "unusable",
              "7": "persistent"}


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace").replace("\r\n", "\n")


def seabios_e820(debug):
    """SeaBIOS's own list, as the kernel core prints it: inclusive ends, type names."""
    m = re.search(r"e820 map has (\d+) items:\n((?:\s+\d+: .*\n)+)", debug)
    if not m:
        return None
    return [(f"{int(start, 16):016x}", f"{int(end, 16) - 1:016x}", E820_NAMES.get(kind, "other"))
            for start, end, kind in re.findall(r"\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", m.group(2))]


def kernel_e820(serial):
    return re.findall(r"memmap: e820 \[0x([0-9a-f]{16})-0x([0-9a-f]{16})\] (.+)", serial)


def make_grub_cd(image, initrd, work, sixteen, append):
    tree = os.path.join(work, "cd")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "boot", "grub"))
    shutil.copyfile(image, os.path.join(tree, "boot", "bootimage"))
    shutil.copyfile(initrd, os.path.join(tree, "boot", "initrd.cpio"))
    suffix = "16" if sixteen else ""
    with open(os.path.join(tree, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("set timeout=0\nset default=0\n"
                "menuentry bootimage {\n"
                f"  linux{suffix} /boot/bootimage {append}\n"
                f"  initrd{suffix} /boot/initrd.cpio\n"
                "  boot\n}\n")
    iso = os.path.join(work, "bootimage.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


HALTED = " -- System halted"


def judge_halt(a, serial, boot, qemu_extra, firmware):
    cmd = [sys.executable, a.runner, "--firmware", firmware, "--accel", a.accel, "--timeout", a.timeout,
           "--serial-log", serial, "--expect", a.halts_with] + boot + ["--"] + qemu_extra
    proc = subprocess.run(cmd, stderr=subprocess.PIPE)
    err = proc.stderr.decode(errors="replace")
    sys.stderr.write(err)
    text = read(serial)
    print(text)
    failed = False
    if proc.returncode != 1 or "timed out after" not in err:
        print(f"FAIL the run ended otherwise than by its time-out (run-qemu status {proc.returncode})")
        failed = True
    if not re.search(re.escape(a.halts_with) + r"\n+" + re.escape(HALTED), text):
        print(f"FAIL the console lacks {a.halts_with!r} followed by {HALTED!r}")
        failed = True
    if text.count(HALTED) != 1:
        print(f"FAIL {text.count(HALTED)} fatal messages, want one")
        failed = True
    for line in text.splitlines():
        if line.startswith(("kernel:", "cmdline:", "scenario:")):
            print(f"FAIL the kernel core ran: {line!r}")
            failed = True
            break
    for r in a.reject:
        if r in text:
            print(f"FAIL the console says {r!r}")
            failed = True
    if not failed:
        print(f"ok   halted with {a.halts_with!r}")
    return 1 if failed else 0


def main():
    argv = sys.argv[1:]
    qemu_extra = []
    if "--" in argv:
        cut = argv.index("--")
        argv, qemu_extra = argv[:cut], argv[cut + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("--route", required=True, choices=["qemu", "grub_linux", "grub_linux16", "loader"])
    ap.add_argument("--image", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--accel", default="tcg")
    ap.add_argument("--timeout", default="60")
    ap.add_argument("--loader")
    ap.add_argument("--protected-mode")
    ap.add_argument("--loader-options", default="")
    ap.add_argument("--words", default="", help="words put before the usual command line")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--halts-with")
    a = ap.parse_args(argv)
    os.makedirs(a.work, exist_ok=True)
    serial = os.path.join(a.work, "serial.log")
    debug = os.path.join(a.work, "seabios.log")
    for f in (serial, debug):
        if os.path.exists(f):
            os.remove(f)

    append = " ".join(w for w in (a.words, APPEND) if w)
    if a.route == "qemu":
        firmware = "seabios"
        boot = ["--kernel", a.image, "--initrd", a.initrd, "--append", append]
        want_cmdline = append
    elif a.route.startswith("grub_"):
        firmware = "seabios"
        boot = ["--cdrom", make_grub_cd(a.image, a.initrd, a.work, a.route == "grub_linux16", append)]
        want_cmdline = "BOOT_IMAGE=/boot/bootimage " + append
    else:
        if not (a.loader and a.protected_mode):
            ap.error("the loader route needs --loader and --protected-mode")
        # Module 0 is the protected-mode part, module 1 the RAM disk; the loader hands its own
        # command line on to the kernel.
        firmware = "none"
        want_cmdline = " ".join(w for w in (a.loader_options, append) if w)
        boot = ["--kernel", a.loader, "--append", want_cmdline]
        for f in (a.protected_mode, a.initrd):
            if not os.path.isfile(f):
                ap.error(f"{f}: no such file")
        qemu_extra = ["-initrd", f"{a.protected_mode},{a.initrd}"] + qemu_extra

    if a.halts_with:
        return judge_halt(a, serial, boot, qemu_extra, firmware)

    expects = ["scenario: bootimage",
               f"initrd: {os.path.getsize(a.initrd)} bytes at 0x", DELIVERED,
               "check handover: ok", "check memory: ok", "exit: status 0 through isa-debug-exit"] + a.expect
    setup_runs = a.route in ("qemu", "grub_linux16")
    if setup_runs:
        expects.append(SETUP_RAN)
    cmd = [sys.executable, a.runner, "--firmware", firmware, "--accel", a.accel, "--timeout", a.timeout,
           "--serial-log", serial] + boot
    for e in expects:
        cmd += ["--expect", e]
    cmd += ["--"] + qemu_extra
    # SeaBIOS runs on every route (QEMU's multiboot loader is an option ROM of it).
    cmd += ["-chardev", f"file,id=seabios,path={debug}", "-device", "isa-debugcon,iobase=0x402,chardev=seabios"]
    status = subprocess.run(cmd).returncode
    text = read(serial)
    print(text)
    failed = status != 0
    # QEMU's multiboot loader puts the loader's file name before the line it was given.
    cmdlines = [l[len("cmdline: "):] for l in text.splitlines() if l.startswith("cmdline: ")]
    if not any(l == want_cmdline or (a.route == "loader" and l.endswith(" " + want_cmdline))
               for l in cmdlines):
        print(f"FAIL command line: the kernel core printed {cmdlines}, want {want_cmdline!r}")
        failed = True
    for r in a.reject:
        if r in text:
            print(f"FAIL the console says {r!r}")
            failed = True
    if not setup_runs and SETUP_RAN in text:
        print("FAIL the setup program ran on a route that enters the protected-mode part")
        failed = True
    # The map is SeaBIOS's on every route, whether the setup program asked for it, GRUB did or
    # QEMU's multiboot loader did for the test loader, which copies it into the block.
    want, got = seabios_e820(read(debug)), kernel_e820(text)
    if want is None:
        print("FAIL SeaBIOS printed no memory map on its debug port")
        failed = True
    elif got != want:
        print(f"FAIL memory map: the kernel core got {got}, SeaBIOS reports {want}")
        failed = True
    else:
        print(f"ok   memory map equals SeaBIOS's ({len(want)} entries)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
