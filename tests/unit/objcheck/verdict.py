"""What the verdict tables share: run a check on one built object and compare its verdict."""
import subprocess
import sys


def judge(name, check_argv, should_pass):
    """Runs the check script with its arguments; prints ok or FAIL for the case, returns 1 on FAIL."""
    verdict = subprocess.run([sys.executable, *check_argv], capture_output=True, text=True)
    passed = verdict.returncode == 0
    if passed != should_pass:
        print(f"FAIL {name}: the check {'passed' if passed else 'refused'} it; expected the opposite\n"
              f"{verdict.stderr}")
        return 1
    print(f"ok   {name}")
    return 0
