#!/usr/bin/env python3
"""A peer on the loopback address for one of QEMU's NE2000 cards, written apart from the driver.

Starts scripts/run-qemu with the card on a `-netdev dgram` socket whose other end is this
program: every datagram is one Ethernet frame. Frames the guest sends are captured and compared
byte for byte with what its script's `xmit` commands build; once they are all in, the peer
injects its own frames (lengths around page boundaries of the card's ring, runts
and oversize frames among them, then a burst that wraps the ring several times), and the run
fails unless the guest's counters account for exactly those.

The guest's script ends its sends with bursts at the interrupt threads' priority (xmit ... rt):
the card's completion service then waits for the sender, so both of the card's transmit buffers
are loaded at once and the stack finds the queue stopped; the run fails unless it did, and
unless every frame of those bursts still came out, byte for byte and in order.

Usage: host_peer.py [--card DEVICE] RUN_QEMU_COMMAND... -- RUN_QEMU_ARGS...
  DEVICE: the card's -device text without its netdev (default ne2k_pci,addr=4).
"""

import re

import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
PEER_MAC = bytes.fromhex("020000000001")
ETHERTYPE = 0x88B5

# What the guest's script sends (xmit DEV COUNT SIZE PATTERN): broadcast frames of this type.
GUEST_SENDS = [(3, 42, 0xA5), (2, 1514, 0x3C), (4, 60, 0x5A), (24, 1514, 0xC3), (24, 60, 0xE1)]
# What the peer injects: frames of every interesting length (the card's ring pages are 256
# bytes, and header plus checksum add 8), the burst, and frames the driver must refuse.
INJECT_LENGTHS = [60, 61, 247, 248, 252, 253, 504, 508, 1020, 1276, 1514]
BURST = (120, 1514)  # 120 frames of 1514 bytes: about 14 times round a 52-page ring
PACE = 0.02          # seconds between injected frames: the ring holds 8 of the longest
RUNTS = [20]         # the emulator's card pads these to 60 bytes and stores them
OVERSIZE = [1600]    # beyond the longest frame the driver takes: a receive error each


# The groups the guest's board joins (its mcast_groups parameter), and as many it does not.
JOINED = [bytes([0x01, 0x00, 0x5E, 0, 0, k]) for k in (1, 2)]


def hash_index(addr):
    """The card's filter bit for a group: the top 6 bits of the Ethernet CRC register, fed with
    each byte least significant bit first."""
    crc = 0xFFFFFFFF
    for byte in addr:
        for bit in range(8):
            top = crc >> 31
            crc = (crc << 1) & 0xFFFFFFFF
            if ((byte >> bit) & 1) != top:
                crc ^= 0x04C11DB7
    return crc >> 26


def not_joined(n):
    taken = {hash_index(g) for g in JOINED}
    out = []
    for k in range(256):
        g = bytes([0x01, 0x00, 0x5E, 0, 1, k])
        if hash_index(g) not in taken:
            out.append(g)
            taken.add(hash_index(g))
        if len(out) == n:
            return out
    raise AssertionError("no free filter bits")


def frame(dst, src, length, seed):
    body = bytes((seed + 7 * i) & 0xFF for i in range(length - 14))
    return dst + src + struct.pack(">H", ETHERTYPE) + body


def expected_guest_frames(guest_mac):
    out = []
    for count, size, pattern in GUEST_SENDS:
        f = b"\xff" * 6 + guest_mac + struct.pack(">H", ETHERTYPE) + bytes([pattern]) * (size - 14)
        f += bytes(max(0, 60 - len(f)))  # the driver pads short frames with zeros
        out += [f] * count
    return out


GUEST_FRAMES = expected_guest_frames(b"\0" * 6)


SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SO_MEMINFO = getattr(socket, "SO_MEMINFO", 55)
SK_MEMINFO_DROPS = 8
EMULATOR_RCVBUF = 8 << 20


def emulator_socket(peer_port):
    """The emulator's end of the link, made here and handed to it by number: its receive buffer
    holds everything the peer sends even when a loaded host runs the emulator late, so that a
    loss in the host's socket cannot pass for the driver's (and the host's drops are read back)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, EMULATOR_RCVBUF)
    except PermissionError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, EMULATOR_RCVBUF)  # up to rmem_max
    s.bind((LOOPBACK, 0))
    s.connect((LOOPBACK, peer_port))
    s.setblocking(False)  # as the emulator's own sockets are
    return s


def host_drops(s):
    info = s.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 4 * (SK_MEMINFO_DROPS + 1))
    return struct.unpack(f"{SK_MEMINFO_DROPS + 1}I", info)[SK_MEMINFO_DROPS]


def main(argv):
    card = "ne2k_pci,addr=4"
    if argv[:1] == ["--card"]:
        card, argv = argv[1], argv[2:]
    cut = argv.index("--")
    runner, run_args = argv[:cut], argv[cut + 1:]
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((LOOPBACK, 0))
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    peer_port = peer.getsockname()[1]
    emulator = emulator_socket(peer_port)
    qemu_port = emulator.getsockname()[1]
    netdev = f"dgram,id=peer,local.type=fd,local.str={emulator.fileno()}"
    workdir = tempfile.TemporaryDirectory(prefix="host-peer-")
    serial_log = f"{workdir.name}/serial.log"
    cmd = runner + run_args + ["--serial-log", serial_log, "--pass-fd", str(emulator.fileno()),
                               "--", "-netdev", netdev, "-device", f"{card},netdev=peer"]

    captured = []
    injected = {"frames": 0, "bytes": 0}
    last = [None]
    failures = []
    done = threading.Event()

    def send(data):
        # One frame every PACE seconds: QEMU's card drops, without a word (no overrun status
        # for the driver to see), frames that come while its ring is full, so the peer leaves
        # the guest time to drain the ring even on a loaded host. A loss then is the driver's.
        peer.sendto(data, (LOOPBACK, qemu_port))
        time.sleep(PACE)

    def serve():
        peer.settimeout(0.2)
        started = False
        while not done.is_set():
            try:
                data, source = peer.recvfrom(65536)
            except socket.timeout:
                continue
            if source != (LOOPBACK, qemu_port):
                failures.append(f"datagram from {source}, not from the emulator")
                continue
            captured.append(data)
            # The guest's sends are all in before the peer's: its bursts at the interrupt
            # threads' priority would otherwise compete with the receive tests below.
            if started or len(captured) < len(GUEST_FRAMES):
                continue
            started = True
            guest_mac = data[6:12]
            seed = 0
            # Lengths the driver takes, then the ones it must not, then the burst.
            for length in INJECT_LENGTHS:
                seed += 1
                send(frame(guest_mac, PEER_MAC, length, seed))
                injected["frames"] += 1
                injected["bytes"] += length
            for length in RUNTS + OVERSIZE:
                send(frame(guest_mac, PEER_MAC, length, 0x77))
            injected["frames"] += len(RUNTS)
            injected["bytes"] += 60 * len(RUNTS)
            # Frames for another station, or for a group not joined, are filtered out by the
            # card; the joined groups' frames arrive.
            send(frame(bytes.fromhex("020000000099"), PEER_MAC, 100, 3))
            for g in not_joined(4):
                send(frame(g, PEER_MAC, 100, 4))
            for g in JOINED:
                send(frame(g, PEER_MAC, 100, 5))
                injected["frames"] += 1
                injected["bytes"] += 100
            for n in range(BURST[0]):
                send(frame(guest_mac, PEER_MAC, BURST[1], n))
                injected["frames"] += 1
                injected["bytes"] += BURST[1]
            last[0] = frame(guest_mac, PEER_MAC, BURST[1], BURST[0] - 1)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          pass_fds=(emulator.fileno(),))
    done.set()
    thread.join()
    dropped = host_drops(emulator)
    if dropped:
        failures.append(f"the host dropped {dropped} datagrams for the emulator (its socket's "
                        f"buffer, {emulator.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)} "
                        f"bytes, overflowed): this run cannot judge the driver")
    sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
    with open(serial_log, "rb") as f:
        console = f.read().replace(b"\r", b"").decode("utf-8", "replace")
    workdir.cleanup()

    if not captured:
        failures.append("the guest sent nothing")
    else:
        want = expected_guest_frames(captured[0][6:12])
        if len(captured) != len(want):
            failures.append(f"captured {len(captured)} frames from the guest, expected {len(want)}")
        for i, (got, exp) in enumerate(zip(captured, want)):
            if got != exp:
                failures.append(f"guest frame {i}: {len(got)} bytes differ from the {len(exp)} sent")
    line = (f"netstat eth0: rx_packets {injected['frames']} tx_packets {len(GUEST_FRAMES)} "
            f"rx_bytes {injected['bytes']} ")
    line += f"tx_bytes {sum(len(f) for f in GUEST_FRAMES)} rx_errors {len(OVERSIZE)} "
    if line not in console:
        failures.append(f"guest counters do not show what the peer injected: {line!r}")
    # Both transmit buffers were loaded at once: the queue was found stopped by the driver.
    waits = re.search(r"netstat eth0: tx_timeouts (\d+) tx_requeues (\d+) tx_queue_waits (\d+) ", console)
    if not waits:
        failures.append("no transmit queue figures from the guest")
    elif waits.group(1) != "0" or int(waits.group(3)) == 0:
        failures.append(f"the transmit buffers never filled, or a time-out: {waits.group(0)!r}")
    if last[0] is not None:
        head = " ".join(f"{b:02x}" for b in last[0][:48])
        tail = f"rx frame {injected['frames'] - 1} len {len(last[0])} proto 0x{ETHERTYPE:04x}: {head}"
        if tail not in console:
            failures.append(f"the burst's last frame did not arrive intact: {tail!r}")
    print(f"host peer: captured {len(captured)} frames, injected {injected['frames']} frames "
          f"({injected['bytes']} bytes); the guest found its transmit queue stopped "
          f"{waits.group(3) if waits else '?'} times")
    for f in failures:
        print(f"host peer: FAIL: {f}")
    if failures:
        for l in console.splitlines()[-40:]:
            print(f"  | {l}")
    if proc.returncode:
        return proc.returncode
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
