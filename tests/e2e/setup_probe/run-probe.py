#!/usr/bin/env python3
"""End-to-end checks of the setup program under SeaBIOS, entered by QEMU's own -kernel loader.

  handover_qemu  QEMU's -kernel loader: the probe reports the hand-over state; the memory map
                 equals SeaBIOS's own list; a disk's EDD record and MBR signature arrive
  handover_grub  the same through GRUB's linux16 from a CD
  handover_heap_loader, handover_heap_top_loader, handover_ancient_loader
                 the same through the boot-sector test loader, which gives the setup program a
                 stack segment of its own, with a heap or (ancient) without one and with the old
                 command-line protocol
  no_signature   a loader that stops short of the last setup sector: the bell and the message
  cpu_*          a processor the setup program refuses: the exact refusal lines, then a halt (these
                 runs never end by themselves, so they are watched here rather than by the runner)

Usage: run-probe.py --image IMG --case NAME --work DIR --runner scripts/run-qemu
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from checker import Checker  # noqa: E402

SERIAL_ARGS = "earlyprintk=serial,ttyS0,115200"
RAMDISK_HEAD = b"kavon-ramdisk-01"
REFUSAL = "Unable to boot - please use a kernel appropriate for your CPU.\n"

# -cpu model under software emulation, and the lines the setup program prints for it.
CPU_CASES = {
    "cpu_486": ("486", "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"),
    "cpu_pentium": ("pentium", "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\n"),
    "cpu_qemu32": ("qemu32", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"),
    "cpu_no_lm": ("qemu64,-lm", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"),
    "cpu_no_sse2": ("qemu64,-sse2,vendor=GenuineIntel",
                    "This kernel requires the following features not present on the CPU:\nsse2 \n"),
    # (No AMD case: this QEMU drops long mode from an AMD model whose SSE2 is switched off, so the
    # switch through the hardware configuration register is covered by the host tests only.)
    # A vendor switch that does not apply: cx8 is not the only missing bit.
    "cpu_other_vendor": ("qemu64,-cx8,-cmov,vendor=CentaurHauls",
                         "This kernel requires the following features not present on the CPU:\ncx8 cmov \n"),
}


def qemu(args, work, timeout, stop_text=None):
    """Runs QEMU until it exits, or until stop_text appears on the serial log, or the time-out.
    Returns (exit status or None, serial text, firmware debug text)."""
    serial = os.path.join(work, "serial.log")
    debug = os.path.join(work, "seabios.log")
    for f in (serial, debug):
        if os.path.exists(f):
            os.remove(f)
    cmd = ["qemu-system-x86_64", "-nic", "none", "-display", "none", "-m", "256",
           "-no-reboot", "-serial", f"file:{serial}",
           "-chardev", f"file,id=seabios,path={debug}", "-device", "isa-debugcon,iobase=0x402,chardev=seabios",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + args
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        status = proc.poll()
        if status is not None:
            break
        if stop_text and os.path.exists(serial) and stop_text in read(serial):
            time.sleep(0.5)  # let anything that would wrongly follow show up
            break
        time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    out = proc.stdout.read().decode(errors="replace")
    if out.strip():
        print(out)
    return status, read(serial), read(debug)


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace").replace("\r\n", "\n")


def seabios_e820(debug):
    m = re.search(r"e820 map has (\d+) items:\n((?:\s+\d+: .*\n)+)", debug)
    if not m:
        return None
    return re.findall(r"\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", m.group(2))


def probe_fields(serial):
    fields = {}
    for line in serial.splitlines():
        if line.startswith("probe: "):
            for k, v in re.findall(r"(\w+)=([0-9a-f]+)", line):
                fields[k] = v
    return fields


def make_disk(work):
    disk = os.path.join(work, "disk.img")
    sector = bytearray(512)
    struct.pack_into("<I", sector, 440, 0x4B41564F)
    sector[510:512] = b"\x55\xaa"
    with open(disk, "wb") as f:
        f.write(sector + bytes(1024 * 1024 - 512))
    return disk


def run_qemu_runner(runner, work, args, extra):
    """The shared runner: passes when the probe reached its end and wrote 0 to the exit port."""
    serial = os.path.join(work, "serial.log")
    debug = os.path.join(work, "seabios.log")
    for f in (serial, debug):
        if os.path.exists(f):
            os.remove(f)
    cmd = [sys.executable, runner, "--firmware", "seabios", "--timeout", "60", "--serial-log", serial,
           "--expect", "probe: done"] + args + [
           "--", "-chardev", f"file,id=seabios,path={debug}", "-device",
           "isa-debugcon,iobase=0x402,chardev=seabios"] + extra
    status = subprocess.run(cmd).returncode
    return status, read(serial), read(debug)


def make_grub_cd(image, work):
    tree = os.path.join(work, "cd")
    os.makedirs(os.path.join(tree, "boot", "grub"), exist_ok=True)
    with open(image, "rb") as src, open(os.path.join(tree, "boot", "probe.img"), "wb") as dst:
        dst.write(src.read())
    with open(os.path.join(tree, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("set timeout=0\nset default=0\n"
                f"menuentry probe {{\n  linux16 /boot/probe.img {SERIAL_ARGS} quiet\n  boot\n}}\n")
    iso = os.path.join(work, "probe.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def elf_symbol(elf, name):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"run-probe: {name} not in {elf}")


def run_handover(loader, image, work, runner, loader_bin=None, setup_elf=None):
    append = SERIAL_ARGS + " quiet"
    if loader in ("heap", "heap_top", "ancient"):
        # heap_top: a heap end whose stack would lie at 0x10000, which wraps to 0 and then 0xfffc.
        heap_end_ptr = "0xfc00" if loader == "heap_top" else "0x8e00"
        disk = os.path.join(work, "loader-disk.img")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make-loader-disk.py"),
                        loader_bin, image, "ancient" if loader == "ancient" else "heap", append, disk,
                        heap_end_ptr], check=True)
        want_cmdline = append
        status, serial, debug = run_qemu_runner(runner, work, ["--drive", disk, "--accel", "auto"], [])
    elif loader == "qemu":
        disk = make_disk(work)
        initrd = os.path.join(work, "initrd.bin")
        open(initrd, "wb").write(RAMDISK_HEAD + bytes(4096 - len(RAMDISK_HEAD)))
        want_cmdline = append
        status, serial, debug = run_qemu_runner(
            runner, work, ["--kernel", image, "--append", append, "--initrd", initrd, "--drive", disk,
                           "--accel", "auto"], [])
    else:
        # GRUB started by SeaBIOS from a CD hangs under KVM on these machines: software emulation.
        want_cmdline = "BOOT_IMAGE=/boot/probe.img " + append
        status, serial, debug = run_qemu_runner(
            runner, work, ["--cdrom", make_grub_cd(image, work), "--accel", "tcg"], [])
    print(serial)
    c = Checker()
    c.eq("runner passed (probe reached its end, exit port 0)", status, 0)
    f = probe_fields(serial)
    for seg in ("ds", "es", "fs", "gs", "ss"):
        c.eq(f"{seg} selector", f.get(seg), "0018")
    c.eq("cs selector", f.get("cs"), "0010")
    c.eq("task register", f.get("tr"), "0020")
    c.eq("ldt", f.get("ldt"), "0000")
    c.eq("idt", (f.get("idt_base"), f.get("idt_limit")), ("00000000", "0000"))
    c.eq("gdt limit", f.get("gdt_limit"), "0027")
    c.eq("eax holds the target", f.get("eax"), f.get("code32_start"))
    for reg in ("ebx", "ecx", "edx", "edi", "ebp"):
        c.eq(f"{reg} cleared", f.get(reg), "00000000")
    base = int(f.get("segment_base", "0"), 16)
    c.eq("esi inside the setup segment", 0 < int(f.get("esi", "0"), 16) - base < 0x10000, True)
    c.eq("esp inside the setup segment", 0 < int(f.get("esp", "0"), 16) - base <= 0x10000, True)
    c.eq("interrupts off", f.get("if"), "0")
    c.eq("protected mode without paging", (f.get("pe"), f.get("pg")), ("1", "0"))
    c.eq("A20 on", f.get("a20"), "1")
    c.eq("PIC masks", (f.get("pic1"), f.get("pic2")), ("fb", "ff"))
    c.eq("sentinel", f.get("sentinel"), "00")
    c.eq("hdr equals the loaded header", "probe: hdr" in serial and " matches" in serial, True)
    c.eq("cmd_line_ptr filled by the setup program itself", f.get("cmd_line_ptr_filled"),
         "1" if loader == "ancient" else "0")
    m = re.search(r"probe: cmdline '(.*)'", serial)
    c.eq("command line", m.group(1) if m else None, want_cmdline)
    c.eq("quiet: no EDD progress line", "Probing EDD" in serial, False)
    if loader == "heap":
        # SS differs from DS: the stack is 1 KiB above the heap end the loader gave.
        esp = int(f.get("esp", "0"), 16) - base
        c.eq("stack below heap_end_ptr + 1 KiB", 0x8E00 < esp <= 0x9200, True)
        c.eq("cmd_line_ptr as the loader set it", f.get("cmd_line_ptr"), "00030000")
        c.eq("no warning", "WARNING" in serial, False)
    if loader == "heap_top":
        esp = int(f.get("esp", "0"), 16) - base
        c.eq("stack at the segment's top", 0xFBFC < esp <= 0xFFFC, True)
    if loader == "ancient":
        setup_end = elf_symbol(setup_elf, "setup_end")
        esp = int(f.get("esp", "0"), 16) - base
        c.eq("stack 1 KiB above the zero-initialised data", setup_end < esp <= setup_end + 1024, True)
        c.eq("old protocol: line in the setup segment", f.get("cmd_line_ptr"), f"{base + 0x7E00:08x}")
        c.eq("ancient loader warning",
             "WARNING: Ancient bootloader, some functionality may be limited!\n" in serial, True)
        c.eq("no heap, no MBR signatures", f.get("edd_mbr_sig_buf_entries"), "00")
    if loader in ("qemu", "heap", "heap_top"):
        c.eq("MBR signature of drive 0x80", (f.get("edd_mbr_sig_buf_entries"), f.get("mbr_sig0")),
             ("01", "4b41564f"))
    if loader in ("qemu", "heap", "heap_top", "ancient"):
        c.eq("one EDD drive", f.get("eddbuf_entries"), "01")
    if loader == "qemu":
        c.eq("RAM disk size", f.get("ramdisk_size"), f"{4096:08x}")
        m = re.search(r"probe: ramdisk '(.*)'", serial)
        c.eq("RAM disk contents", m.group(1) if m else None, RAMDISK_HEAD.decode())
    want = seabios_e820(debug)
    got = re.findall(r"probe: e820 ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", serial)
    c.eq("SeaBIOS printed its memory map", want is not None, True)
    c.eq("memory map equals SeaBIOS's", got, want)
    c.eq("e820_entries", int(f.get("e820_entries", "0"), 16), len(got))
    return c.failed


def run_cpu(case, image, work):
    model, lines = CPU_CASES[case]
    status, serial, _ = qemu(["-accel", "tcg", "-cpu", model, "-kernel", image, "-append", SERIAL_ARGS],
                             work, 90, stop_text=REFUSAL)
    print(serial)
    c = Checker()
    c.eq("refusal", lines + REFUSAL in serial, True)
    c.eq("halted before the hand-over", "probe:" in serial, False)
    c.eq("no memory map or disk probe after the refusal", "Probing EDD" in serial, False)
    return c.failed


def run_no_signature(image, work):
    # A loader that loads fewer setup sectors than the program has: the header claims four.
    data = bytearray(open(image, "rb").read())
    data[0x1F1] = 4
    truncated = os.path.join(work, "truncated.img")
    open(truncated, "wb").write(data)
    # The message goes to the BIOS teletype only; SeaBIOS's serial console mirrors it.
    sercon = os.path.join(work, "sercon-port")
    open(sercon, "wb").write(struct.pack("<H", 0x3F8))
    text = "No setup signature found...\n"
    status, serial, _ = qemu(["-accel", "tcg", "-kernel", truncated,
                              "-fw_cfg", f"name=etc/sercon-port,file={sercon}"], work, 60, stop_text=text)
    print(serial)
    c = Checker()
    # (The serial console of the BIOS may place the bell among its own last characters.)
    c.eq("bell and message on the BIOS screen", "\x07" in serial and text in serial, True)
    c.eq("halted before the main sequence", "early console" in serial or "probe:" in serial, False)
    return c.failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--loader")
    ap.add_argument("--setup-elf")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.case.startswith("handover_"):
        loader = a.case[len("handover_"):].replace("_loader", "")
        failed = run_handover(loader, a.image, a.work, a.runner, a.loader, a.setup_elf)
    elif a.case == "no_signature":
        failed = run_no_signature(a.image, a.work)
    elif a.case in CPU_CASES:
        failed = run_cpu(a.case, a.image, a.work)
    else:
        raise SystemExit(f"unknown case {a.case}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
