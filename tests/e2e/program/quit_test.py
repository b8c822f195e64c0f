#!/usr/bin/env python3
"""Quit, again and again, in the real program: on an enrolled device whose
dashboard shows the service connected, the program is ended by each of the
ways a user ends it (the tray's "Quit", a second start with "exit", SIGTERM
as at the end of the session), many times in a row, and must exit 0 every
time. A heap corrupted while running tends to show only here, as an abort
at quit."""
import os
import random
import signal
import time

import harness

ROUNDS = int(os.environ.get("QUILLORY_E2E_QUIT_ROUNDS", "20"))
# One way per run lets the three run side by side (ctest runs one test each).
WAYS = [w for w in os.environ.get("QUILLORY_E2E_QUIT_WAYS", "").split(",") if w]
SIGTERM_ROUNDS = int(os.environ.get("QUILLORY_E2E_SIGTERM_ROUNDS", "30"))


def catches_sigterm(pid):
    """Whether the process has a handler of its own for SIGTERM."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except OSError:
        pass
    return False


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

    def test_sigterm_at_random_moments(self):
        """SIGTERM at any moment from the first one the program can take it
        (its handler installed, long before its windows) to a while after the
        dashboard showed ends it with 0."""
        if WAYS and "sigterm" not in WAYS:
            self.skipTest("runs with the SIGTERM way")
        self.start_world()
        self.start_enrolled()
        self.quit("sigterm")
        seed = int(os.environ.get("QUILLORY_E2E_SIGTERM_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        started = time.monotonic()
        during_start = 0
        for round_no in range(1, SIGTERM_ROUNDS + 1):
            # A third each: during the start-up before the shell runs, while
            # the windows and the service start, and around the dashboard.
            delay = rng.choice([rng.uniform(0, 0.2), rng.uniform(0.2, 1.5), rng.uniform(1.5, 5)])
            self.starts = getattr(self, "starts", 0) + 1
            self.program = harness.Program(self.program_env(), (),
                                           os.path.join(self.dir, f"program-{self.starts}.log"))
            pid = self.program.proc.pid
            deadline = time.monotonic() + 30
            while not catches_sigterm(pid) and not self.program.exited():
                self.assertLess(time.monotonic(), deadline, "the program installed no SIGTERM handler")
                time.sleep(0.002)
            time.sleep(delay)
            what = f"round {round_no} (seed {seed}), SIGTERM {delay:.3f} s after the handler"
            with self.subTest(what):
                self.quit("sigterm")
                # Served by the program's own handler, whenever it came.
                log = self.program.log()
                self.assertIn("SIGTERM received", log, self.program.log_tail(25))
                during_start += "SIGTERM received during the start" in log
            if not self.program.exited():
                self.program.stop()
        print(f"{SIGTERM_ROUNDS} SIGTERM rounds ({during_start} before the shell ran): "
              f"{time.monotonic() - started:.1f} s", flush=True)

    def test_sigterm_while_the_session_sync_waits(self):
        """SIGTERM while the backend holds its answer to the session sync
        that follows the join: the request is abandoned and the program ends
        with 0 (the quit's time-out only guards against a hang)."""
        if WAYS and "sigterm" not in WAYS:
            self.skipTest("runs with the SIGTERM way")
        self.start_world()
        self.seed_enrolment()
        self.world.backend.command({"cmd": "active_sessions", "status": 200, "body": '{"count":0,"data":[]}',
                                    "header_delay": 3600})
        earlier = {id(e) for e in self.world.backend.events}
        self.start_program()
        self.wait_backend_event(lambda e: e.get("event") == "http_request" and id(e) not in earlier,
                                timeout=90, what="the host's session sync request")
        self.quit("sigterm")
        self.assertIn("SIGTERM received", self.program.log(), self.program.log_tail(25))


if __name__ == "__main__":
    harness.main()
