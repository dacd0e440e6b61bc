"""The result lines of the e2e runners: one "ok" or "FAIL" line per check, failed if any failed."""


class Checker:
    def __init__(self):
        self.failed = False

    def eq(self, what, got, want):
        ok = got == want
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {got!r}" + ("" if ok else f" (want {want!r})"))
        self.failed |= not ok
