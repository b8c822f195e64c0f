#!/usr/bin/env python3
"""Quit, again and again, in the real program: on an enrolled device whose
dashboard shows the service connected, the program is ended by each of the
ways a user ends it (the tray's "Quit", a second start with "exit", SIGTERM
as at the end of the session), many times in a row, and must exit 0 every
time. A heap corrupted while running tends to show only here, as an abort
at quit."""
import os
import time

import harness

ROUNDS = int(os.environ.get("QUILLORY_E2E_QUIT_ROUNDS", "20"))
# One way per run lets the three run side by side (ctest runs one test each).
WAYS = [w for w in os.environ.get("QUILLORY_E2E_QUIT_WAYS", "").split(",") if w]


class QuitTest(harness.ProgramTestCase):
    def connected_dashboard(self):
        self.ui.wait_for("main", "return !!q.testId('dashboard') && "
                                 "q.text().includes('Connected and ready to start sessions')",
                         timeout=60, what="the dashboard with the service connected")

    def test_each_way_many_times(self):
        self.start_world()
        self.start_enrolled()
        failures = []
        took = {}
        for how in WAYS or self.QUIT_WAYS:
            started = time.monotonic()
            for round_no in range(1, ROUNDS + 1):
                if self.program is None or self.program.exited():
                    self.start_program()
                self.connected_dashboard()
                try:
                    self.quit(how)
                except AssertionError as e:
                    # The other ways still run: one report names every way that failed.
                    failures.append(f"{how}, round {round_no}: {e}")
                    if self.ui:
                        self.ui.close()
                        self.ui = None
                    if not self.program.exited():
                        self.program.stop()
                    break
            took[how] = time.monotonic() - started
        print("rounds of " + ", ".join(f"{how}: {s:.1f} s" for how, s in took.items()), flush=True)
        self.assertEqual(failures, [], "\n\n".join(failures))


if __name__ == "__main__":
    harness.main()
