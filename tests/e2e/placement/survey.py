#!/usr/bin/env python3
"""Reruns the placement tests of a build with many boots each and prints their figures: the
number of distinct physical and virtual bases and the lowest and highest of each. Not part of the
suite (it takes minutes); the commands are the ones ctest holds, with the boot count replaced.

usage: survey.py BUILD_DIR [--boots N] [--jobs J] [TEST_NAME ...]
Without names: the default road of each firmware and loader (SeaBIOS with QEMU's loader and with
GRUB, OVMF with QEMU's loader and with GRUB's linux command).
"""
import argparse
import json
import re
import subprocess
import sys

ROADS = ["e2e_placement_seabios_kernel", "e2e_placement_seabios_grub", "e2e_placement_ovmf_stub",
         "e2e_placement_ovmf_grub_linux"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--boots", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("tests", nargs="*")
    a = ap.parse_args()
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=a.build, check=True,
                             stdout=subprocess.PIPE).stdout
    commands = {t["name"]: t["command"] for t in json.loads(listing)["tests"] if "command" in t}
    status = 0
    for name in a.tests or ROADS:
        if name not in commands:
            print(f"survey: {name}: no such test in {a.build}")
            status = 1
            continue
        cmd = list(commands[name])
        cmd[cmd.index("--boots") + 1] = str(a.boots)
        if "--jobs" in cmd:
            cmd[cmd.index("--jobs") + 1] = str(a.jobs)
        else:
            cmd[cmd.index("--boots") + 2:cmd.index("--boots") + 2] = ["--jobs", str(a.jobs)]
        proc = subprocess.run(cmd, cwd=a.build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.stdout.decode(errors="replace")
        figures = re.findall(r"^placements: \d+ boots, .*$", out, re.M)
        faults = re.findall(r"^FAIL .*$", out, re.M)
        print(f"{name}: {figures[-1] if figures else 'no figures'}")
        for f in faults:
            print(f"  {f}")
        if proc.returncode != 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
