#!/usr/bin/env python3
"""Carries TPM commands between tpm2-tools' "cmd" transport (stdin, stdout) and a running swtpm,
through the swtpm's control channel: the data channel is a socket pair whose one end is handed
to the swtpm with CMD_SET_DATAFD, as QEMU does. This reads the TPM a guest used after QEMU ended.

usage: swtpm_bridge.py CONTROL_SOCKET
"""
import os
import socket
import struct
import sys

CMD_SET_DATAFD = 0x10


def read_exactly(read, n):
    data = b""
    while len(data) < n:
        chunk = read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main(argv):
    ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ctrl.connect(argv[0])
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    socket.send_fds(ctrl, [struct.pack(">I", CMD_SET_DATAFD)], [theirs.fileno()])
    theirs.close()
    result = read_exactly(ctrl.recv, 4)
    if result is None or struct.unpack(">I", result)[0] != 0:
        print(f"swtpm_bridge: CMD_SET_DATAFD refused ({result!r})", file=sys.stderr)
        return 1
    def stdin_read(n):
        return os.read(0, n)

    def stdout_write(data):
        while data:
            data = data[os.write(1, data):]

    while True:
        # A TPM command or response: u16 tag, u32 size of the whole, then the rest (big-endian).
        head = read_exactly(stdin_read, 6)
        if head is None:
            return 0
        size = struct.unpack(">HI", head)[1]
        body = read_exactly(stdin_read, size - 6)
        if body is None:
            return 1
        ours.sendall(head + body)
        rhead = read_exactly(ours.recv, 6)
        if rhead is None:
            return 1
        rsize = struct.unpack(">HI", rhead)[1]
        rbody = read_exactly(ours.recv, rsize - 6)
        if rbody is None:
            return 1
        stdout_write(rhead + rbody)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
