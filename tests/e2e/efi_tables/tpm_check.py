#!/usr/bin/env python3
"""Boots the image with a software TPM (swtpm, QEMU's tpm-tis on its control socket) and checks
what the EFI stub did with it, against the real peers: the event log copy the kernel core found
("tpmlog: hex" lines) is rebuilt and read with tpm2_eventlog; its PCR 9 events must be the two
tagged events of the stub with the SHA-256 of the RAM disk and of the UTF-16LE load options; PCR 9
as the swtpm holds it after the run (tpm2_pcrread through swtpm_bridge.py) must equal the log's
replay; and the variable store the run left must not hold "MemoryOverwriteRequestControl": the
firmware here (Debian's OVMF) neither has that variable nor lets anyone create it, and the stub
writes it only where it exists.

usage: tpm_check.py --initrd FILE [--initrd-measured] -- runner arguments...
With --initrd-measured the RAM disk must be measured (the firmware offered it through LoadFile2);
without it only the load options are. The runner arguments must not carry a "--" of their own.
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INITRD_TAG, LOAD_OPTIONS_TAG = 0x8F3B22EC, 0x8F3B22ED
MOR_NAME = "MemoryOverwriteRequestControl"
MOR_GUID = bytes.fromhex("be3909e2d432be41a150897f85d49829")
VAR_ADDED = 0x3F
AUTH_VARIABLE_HEADER = 60  # StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp,
                           # PubKeyIndex, NameSize, DataSize, VendorGuid


def fail(text):
    print(f"tpm_check: FAIL: {text}")
    return 1


def tagged(tag, text):
    return struct.pack("<II", tag, len(text) + 1) + text.encode() + b"\0"


def pcr9_events(yaml):
    """(sha256 digest, event data) of every EV_EVENT_TAG event in PCR 9, in log order."""
    events = []
    for block in re.split(r"\n- EventNum: ", yaml):
        if not re.search(r"\n\s*PCRIndex: 9\n", block) or "EventType: EV_EVENT_TAG" not in block:
            continue
        digest = re.search(r"AlgorithmId: sha256\n\s*Digest: \"([0-9a-f]+)\"", block)
        data = re.search(r"\n\s*Event: \"([0-9a-f]+)\"", block)
        if not digest or not data:
            return None
        events.append((digest.group(1), bytes.fromhex(data.group(1))))
    return events


def replayed_pcr9(yaml):
    bank = re.search(r"\npcrs:\n(?:.*\n)*?\s*sha256:\n((?:\s+\d+\s*: 0x[0-9a-f]+\n)+)", yaml + "\n")
    if not bank:
        return None
    value = re.search(r"^\s*9\s*: 0x([0-9a-f]+)$", bank.group(1), re.M)
    return value.group(1) if value else None


def mor_value(store):
    """The value of the live MOR variable in an OVMF variable store, or None when it has none."""
    name = MOR_NAME.encode("utf-16le") + b"\0\0"
    value, at = None, 0
    while (at := store.find(name, at + 1)) > 0:
        head = at - AUTH_VARIABLE_HEADER
        if head < 0 or store[head:head + 2] != b"\xaa\x55" or store[head + 2] != VAR_ADDED:
            continue
        name_size, data_size = struct.unpack_from("<II", store, head + 40)
        if store[head + 44:head + 60] != MOR_GUID or name_size != len(name):
            continue
        value = store[at + name_size:at + name_size + data_size]
    return value


def main(argv):
    cut = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--initrd", required=True)
    p.add_argument("--initrd-measured", action="store_true")
    args = p.parse_args(argv[:cut])
    runner = argv[cut + 1:]
    for tool in ("swtpm", "tpm2_eventlog", "tpm2_pcrread"):
        if shutil.which(tool) is None:
            return fail(f"{tool} is not installed (scripts/install-deps installs it)")

    tmp = tempfile.mkdtemp(prefix="tpm-check-")
    swtpm = None
    try:
        ctrl = os.path.join(tmp, "ctrl.sock")
        swtpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={tmp}",
                                  "--ctrl", f"type=unixio,path={ctrl}"])
        for _ in range(100):
            if os.path.exists(ctrl):
                break
            time.sleep(0.05)
        log, store = os.path.join(tmp, "serial.log"), os.path.join(tmp, "vars.fd")
        proc = subprocess.run(runner + ["--serial-log", log, "--vars-out", store, "--",
                                        "-chardev", f"socket,id=chrtpm,path={ctrl}",
                                        "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                                        "-device", "tpm-tis,tpmdev=tpm0"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sys.stdout.write(proc.stdout.decode("utf-8", errors="replace"))
        if proc.returncode != 0:
            return fail("the boot failed")
        text = open(log, "rb").read().decode("utf-8", errors="replace")

        hex_log = "".join(re.findall(r"tpmlog: hex ([0-9a-f]+)", text))
        header = re.search(r"tpmlog: version (\d+) size (\d+) final_events_preboot_size (\d+)", text)
        if not header or header.group(1) != "2" or int(header.group(2)) * 2 != len(hex_log):
            return fail("no crypto-agile event log of the announced size reached the kernel core")
        binary = os.path.join(tmp, "eventlog.bin")
        with open(binary, "wb") as f:
            f.write(bytes.fromhex(hex_log))
        parsed = subprocess.run(["tpm2_eventlog", binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        yaml = parsed.stdout.decode("utf-8", errors="replace")
        if parsed.returncode != 0:
            print(yaml)
            return fail("tpm2_eventlog does not read the log")

        cmdline = re.search(r"INFO: command line: (.*)", text)
        if not cmdline:
            return fail("the kernel core printed no command line")
        options = (cmdline.group(1).rstrip("\r") + "\0").encode("utf-16le")
        want = [(hashlib.sha256(options).hexdigest(), tagged(LOAD_OPTIONS_TAG, "LOADED_IMAGE::LoadOptions"))]
        if args.initrd_measured:
            with open(args.initrd, "rb") as f:
                want.append((hashlib.sha256(f.read()).hexdigest(), tagged(INITRD_TAG, "Kavon initrd")))
        got = pcr9_events(yaml)
        print(f"tpm_check: PCR 9 events {[(d, e.hex()) for d, e in got or []]}")
        if got != want:
            return fail(f"PCR 9 events differ from the expected {[(d, e.hex()) for d, e in want]}")

        replay = replayed_pcr9(yaml)
        read = subprocess.run(["tpm2_pcrread", "-T", f"cmd:{sys.executable} {HERE}/swtpm_bridge.py {ctrl}",
                               "sha256:9"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = read.stdout.decode("utf-8", errors="replace")
        actual = re.search(r"9\s*: 0x([0-9A-Fa-f]+)", out)
        print(f"tpm_check: PCR 9 replayed {replay}, read {actual.group(1).lower() if actual else out!r}")
        if read.returncode != 0 or not actual or not replay or actual.group(1).lower() != replay:
            return fail("PCR 9 of the TPM does not match the replay of the log")

        with open(store, "rb") as f:
            mor = mor_value(f.read())
        print(f"tpm_check: {MOR_NAME} {mor.hex() if mor is not None else 'absent'}")
        if mor is not None:
            return fail(f"{MOR_NAME} was created")
        print("tpm_check: pass")
        return 0
    finally:
        if swtpm:
            swtpm.send_signal(signal.SIGTERM)
            try:
                swtpm.wait(timeout=5)
            except subprocess.TimeoutExpired:
                swtpm.kill()
                swtpm.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
