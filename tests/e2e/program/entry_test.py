#!/usr/bin/env python3
"""Entry of the real program: a start with "minimized" (as at login) finishes
its start-up and runs the service without showing a window; a second start
brings the main window up and ends at once; a second start with "exit" stops
the executor service and ends the running instance with code 0, and one with
a failing "uninstall" ends it with -1."""
import os
import subprocess
import time

import harness
from standins import EXECUTOR_SERVICE

EXIT_CODE_FAILED = 255  # -1 as the process's exit status


class EntryTest(harness.ProgramTestCase):
    def executor_service_state(self):
        out = subprocess.run([os.path.join(self.world.res, "executor.exe"), "status", "--name", EXECUTOR_SERVICE],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30)
        return out.stdout.strip()

    def visible(self):
        return {label for label, w in self.ui.windows().items() if w["visible"]}

    def start_minimized_and_connected(self, env=None):
        self.start_world()
        self.start_enrolled(args=("minimized",), env=env)
        self.wait_connected()
        self.wait_until(lambda: self.executor_service_state() == "Running", what="the executor service running")

    def test_minimized_then_second_starts(self):
        self.start_minimized_and_connected()
        # Start-up is over (the hidden main window shows the connected
        # dashboard) and still nothing is on screen.
        time.sleep(1)
        self.assertEqual(self.visible(), set())

        # A second start without arguments shows the main window and ends.
        second = harness.start_second(self, ())
        self.assertEqual(second.proc.wait(timeout=60), 0, second.log_tail())
        self.wait_until(lambda: "main" in self.visible(), what="the main window shown")
        self.assertNotIn("splashscreen", self.visible())
        self.screenshots("01-main-after-second-start")

        # "exit": the running instance stops the executor service and ends with 0.
        second = harness.start_second(self, ("exit",))
        self.assertEqual(second.proc.wait(timeout=60), 0, second.log_tail())
        self.assertEqual(self.program.proc.wait(timeout=60), 0, self.program.log_tail())
        self.assertEqual(self.executor_service_state(), "Stopped")

    def test_second_start_with_failing_uninstall_ends_with_minus_one(self):
        # The executor's service command line fails "uninstall" for the running instance.
        self.start_minimized_and_connected(env={"FAKE_EXECUTOR_FAIL": "uninstall"})
        second = harness.start_second(self, ("uninstall",))
        self.assertEqual(second.proc.wait(timeout=60), 0, second.log_tail())
        self.assertEqual(self.program.proc.wait(timeout=60), EXIT_CODE_FAILED, self.program.log_tail())
        self.assertIn("Failed to uninstall service", self.program.log())


if __name__ == "__main__":
    harness.main()
