#!/usr/bin/env python3
"""The C2 port scenario's verdict, judged by scripts/run-qemu over consoles of runs that went
wrong: a run whose simulated target saw a protocol error fails, whichever way the error shows.

Usage: verdict_test.py RUN_QEMU VERDICT_FILE
"""

import importlib.machinery
import importlib.util
import io
import sys
import unittest
from contextlib import redirect_stderr, redirect_stdout

RUN_QEMU, VERDICT = sys.argv[1], sys.argv[2]


def load_runner():
    loader = importlib.machinery.SourceFileLoader("run_qemu", RUN_QEMU)
    spec = importlib.util.spec_from_loader("run_qemu", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


runner = load_runner()
args = runner.parse_args(["--firmware", "none", "--kernel", "kernel.elf", "@" + VERDICT])

# A clean run's console: every expected text on a line of its own, in order, and the guest's
# exit through the debug port.
CLEAN = list(args.expect)


def judge(lines):
    outcome = runner.Outcome()
    outcome.status = 1  # the guest wrote 0 to the debug-exit port
    raw = ("\n".join(lines) + "\n").encode()
    with redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()) as err:
        verdict = runner.judge(args, outcome, "", raw)
    return verdict, err.getvalue()


def replace(lines, old, new):
    out = [l.replace(old, new) for l in lines]
    assert out != lines, old
    return out


class Verdict(unittest.TestCase):
    def test_a_clean_run_passes(self):
        self.assertEqual(judge(CLEAN)[0], 0)

    def test_runs_with_protocol_errors_fail(self):
        summary = "INFO: c2port_sim: 0 protocol errors,"
        error_line = "[    0.200] WARN: c2port_sim: protocol error: FPDAT read with output not ready"
        stretch_line = "[    0.152] WARN: c2port_sim: protocol error: clock pulse stretched with interrupts enabled"
        at = CLEAN.index("attr c2port0/flash_erase: write 1")
        cases = {
            "an error line": CLEAN[:at] + [error_line] + CLEAN[at:],
            "a pulse stretched with interrupts on": CLEAN[:at] + [stretch_line] + CLEAN[at:],
            "an error count alone": replace(CLEAN, summary, "INFO: c2port_sim: 1 protocol errors,"),
            "ten errors": replace(CLEAN, summary, "INFO: c2port_sim: 10 protocol errors,"),
            "no summary": [l for l in CLEAN if summary not in l],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                verdict, said = judge(lines)
                self.assertEqual(verdict, 1)
                self.assertIn("FAIL", said)

    def test_the_stretch_count_is_shown_not_judged(self):
        lines = replace(CLEAN, "0 protocol errors,", "0 protocol errors, 19 of 6462 clock pulses stretched")
        self.assertEqual(judge(lines)[0], 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
