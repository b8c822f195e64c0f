#!/usr/bin/env python3
"""Start at login in the real program: the first launch writes the desktop's
autostart entry (the program with "minimized") and remembers that it did; the
Settings switch removes the entry and puts it back, with its messages; a user
who switched it off keeps it off across restarts."""
import os
import shlex

import harness

INITIALIZED_KEY = "vexaloft-host-autostart-initialized"
SWITCH = "document.querySelector('[aria-label=\"Start with Windows\"]')"
DISABLED = "Auto-start disabled."
ENABLED = "Auto-start enabled. Application will start automatically on system boot."


def toast_shown(text):
    return f"return q.all('[data-sonner-toast]').some((t) => t.textContent.includes({text!r}))"


class StartAtLoginTest(harness.ProgramTestCase):
    def entry(self):
        return os.path.join(self.dir, "config", "autostart", "in.quillory.app.desktop")

    def exec_line(self):
        with open(self.entry()) as f:
            lines = [line[len("Exec="):] for line in f.read().splitlines() if line.startswith("Exec=")]
        self.assertEqual(len(lines), 1, lines)
        return shlex.split(lines[0])

    def switch_state(self):
        return self.ui.eval("main", f"const s = {SWITCH}; return s && !s.disabled && s.getAttribute('aria-checked')")

    def open_settings(self):
        self.ui.wait_for("main", "return !!q.testId('dashboard')", timeout=60, what="the dashboard")
        self.wait_until(lambda: self.ui.windows()["main"]["visible"], timeout=60, what="the main window shown")
        harness.open_view(self.ui, "Settings")

    def toggle(self, message, now):
        self.ui.eval("main", f"return q.click({SWITCH})")
        self.ui.wait_for("main", toast_shown(message), what=repr(message))
        self.ui.wait_for("main", f"return {SWITCH}.getAttribute('aria-checked') === {now!r}", what=f"switch {now}")

    def test_first_launch_then_settings_switch(self):
        program = os.path.realpath(os.environ["QUILLORY_PROGRAM"])
        self.start_world()

        # First launch: the entry appears and the launch is remembered.
        self.start_program()
        self.ui.wait_for("main", f"return localStorage.getItem({INITIALIZED_KEY!r}) === 'true'", timeout=60,
                         what="the first-launch key")
        self.assertTrue(os.path.exists(self.entry()))
        self.assertEqual(self.exec_line(), [program, "minimized"])
        self.stop_program()

        # Enrolled and started again: Settings shows it on.
        self.start_enrolled()
        self.open_settings()
        self.wait_until(lambda: self.switch_state() == "true", what="the switch on")
        self.screenshots("01-settings-on")

        self.toggle(DISABLED, "false")
        self.assertFalse(os.path.exists(self.entry()))
        self.screenshots("02-settings-off")

        self.toggle(ENABLED, "true")
        self.assertEqual(self.exec_line(), [program, "minimized"])
        self.screenshots("03-settings-on-again")

        # Off, then a restart: the first launch is long past, so it stays off.
        self.toggle(DISABLED, "false")
        self.stop_program()
        self.start_program()
        self.open_settings()
        self.wait_until(lambda: self.switch_state() == "false", what="the switch off after the restart")
        self.assertFalse(os.path.exists(self.entry()))
        self.assertEqual(self.ui.eval("main", f"return localStorage.getItem({INITIALIZED_KEY!r})"), "true")


if __name__ == "__main__":
    harness.main()
