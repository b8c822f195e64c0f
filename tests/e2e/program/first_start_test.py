#!/usr/bin/env python3
"""A first start with "exit" or "uninstall" in the real program: the executor
service's flow runs before anything else of the program, and while its
elevated service command line waits (an elevation prompt left open for a few
seconds) no window is mapped, no start-at-login entry is written, the
executor serves no request and no other service command line runs, up to the
end of the process; the process then ends with the flow's exit code (0; -1
after a failed "uninstall"). SIGTERM while the prompt is open ends it with 0
without waiting for the prompt."""
import json
import os
import subprocess
import sys
import time

import harness
from standins import EXECUTOR_SERVICE

EXECUTOR_PIPE = r"\\.\pipe\Tarnwick\in.quillory.app\Executor"
MAIN_TITLE = "^Quillory Streamer$"
EXIT_CODE_FAILED = 255  # -1 as the process's exit status
# How long the prompt stays open: what the program would do meanwhile if it
# went on with its start-up (the front end writes the start-at-login entry and
# shows the main window within about two seconds) has long happened by then.
PROMPT_OPEN = 8


def mapped_windows(pid=None, name=None):
    """Ids of the mapped X11 windows of a process or with a title matching `name`."""
    args = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid else ["--name", name])
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=30)
    return out.stdout.split()


class FirstStartServiceFlowTest(harness.ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.start_world()
        # The world's executor keeps its own name; executor.exe becomes the
        # elevation stand-in in front of it: it records every command line
        # and holds each one but "status" while the prompt is open.
        self.executor = os.path.join(self.world.res, "executor-real.exe")
        os.rename(os.path.join(self.world.res, "executor.exe"), self.executor)
        self.calls = os.path.join(self.dir, "executor-calls")
        self.prompt = os.path.join(self.dir, "prompt-open")
        stand_in = os.path.join(self.world.res, "executor.exe")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s\\n' \"$*\" >> '{self.calls}'\n"
                    f"if [ \"$1\" != status ]; then while [ -e '{self.prompt}' ]; do sleep 0.05; done; fi\n"
                    f"exec '{self.executor}' \"$@\"\n")
        os.chmod(stand_in, 0o755)
        # Answered at the latest before the world's teardown, which uninstalls
        # the service through executor.exe.
        self.addCleanup(self.answer_prompt)

    def answer_prompt(self):
        if os.path.exists(self.prompt):
            os.remove(self.prompt)

    def run_executor(self, *args, env=None):
        return subprocess.run([self.executor, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=30, env=env).stdout.strip()

    def service_state(self):
        return self.run_executor("status", "--name", EXECUTOR_SERVICE)

    def service_running(self):
        """The executor service installed and serving, as a started program
        leaves it: the front end, had it run, would have it run programs."""
        state = self.service_state()
        if state == "Stopped":
            self.run_executor("start", "--name", EXECUTOR_SERVICE, env=self.program_env())
        elif state != "Running":
            self.run_executor("install", "--pipe-path", EXECUTOR_PIPE, "--name", EXECUTOR_SERVICE,
                              env=self.program_env())
        self.assertEqual(self.service_state(), "Running")

    def enrol(self):
        """An enrolled device whose start-at-login entry is gone: a start goes
        straight for the dashboard, which starts the host service."""
        self.seed_enrolment()
        self.program = None
        # That start wrote the start-at-login entry (and remembers it did).
        for entry in self.autostart_entries():
            os.remove(os.path.join(self.dir, "config", "autostart", entry))

    def autostart_entries(self):
        folder = os.path.join(self.dir, "config", "autostart")
        return os.listdir(folder) if os.path.isdir(folder) else []

    def executor_requests(self):
        """The executor's requests since the held start began."""
        path = os.path.join(self.world.root, "executor-state", "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line for line in f if line.strip()][self.requests_before:]

    def program_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def start_held(self, arg, env=None):
        """A first start with `arg`, its elevated command line held; returns
        once that command line waits."""
        self.requests_before = 0
        self.requests_before = len(self.executor_requests())
        if os.path.exists(self.calls):
            os.remove(self.calls)
        open(self.prompt, "w").close()
        env = self.program_env(env)
        env.pop("QUILLORY_TEST_SCRIPT_SOCKET", None)
        self.starts = getattr(self, "starts", 0) + 1
        self.program = harness.Program(env, (arg,), os.path.join(self.dir, f"program-{self.starts}.log"))
        self.wait_until(lambda: self.program_calls() or self.program.exited(), timeout=60,
                        what="the elevated command line")
        self.assertFalse(self.program.exited(), self.program.log_tail())

    def assert_nothing_else(self, expected_call, main_only=False):
        """Nothing but the held command line has happened: no window mapped
        (after the flow: no main window), no start-at-login entry, no executor
        request, no other service command line."""
        windows = mapped_windows(name=MAIN_TITLE)
        if not main_only:
            windows += mapped_windows(pid=self.program.proc.pid)
        self.assertEqual(windows, [], "mapped windows")
        self.assertEqual(self.autostart_entries(), [])
        self.assertEqual(self.executor_requests(), [])
        self.assertEqual(self.program_calls(), [expected_call])

    def watch_until_exit(self, expected_call, prompt_open=PROMPT_OPEN, timeout=60):
        """Checks while the prompt stays open, answers it, checks on until the
        program ends; gives its exit status."""
        deadline = time.monotonic() + prompt_open
        while time.monotonic() < deadline:
            self.assertFalse(self.program.exited(), self.program.log_tail())
            self.assert_nothing_else(expected_call)
            time.sleep(0.2)
        self.answer_prompt()
        deadline = time.monotonic() + timeout
        while not self.program.exited():
            self.assertLess(time.monotonic(), deadline, "the program still runs after the prompt was answered")
            self.assert_nothing_else(expected_call, main_only=True)
            time.sleep(0.1)
        self.assert_nothing_else(expected_call, main_only=True)
        return self.program.wait(0)

    def end_failed_case(self):
        """A case that failed with the program still running must not leave it
        to the next one (which would be handed over to it)."""
        self.answer_prompt()
        if self.program and not self.program.exited():
            print("---- program log (tail) ----\n" + self.program.log_tail(100), file=sys.stderr)
            self.program.stop()
        self.program = None

    def test_exit_and_uninstall_block_the_start(self):
        uninstall = f"uninstall --name {EXECUTOR_SERVICE}"
        stop = f"stop --name {EXECUTOR_SERVICE}"
        # (argument, device enrolled, executor switches, held command line, exit status, service after)
        cases = [
            ("uninstall", False, {}, uninstall, 0, ""),
            ("exit", True, {}, stop, 0, "Stopped"),
            ("uninstall", True, {"FAKE_EXECUTOR_FAIL": "uninstall"}, uninstall, EXIT_CODE_FAILED, "Running"),
        ]
        enrolled_now = False
        for arg, enrolled, env, call, code, after in cases:
            with self.subTest(arg=arg, enrolled=enrolled, env=env):
                if enrolled and not enrolled_now:
                    self.enrol()
                    enrolled_now = True
                self.service_running()
                self.start_held(arg, env)
                try:
                    self.assertEqual(self.watch_until_exit(call), code, self.program.log_tail())
                    self.assertEqual(self.service_state(), after)
                    if code == EXIT_CODE_FAILED:
                        self.assertIn("Failed to uninstall service", self.program.log())
                finally:
                    self.end_failed_case()

    def test_sigterm_while_the_prompt_is_open_ends_with_zero(self):
        self.service_running()
        self.start_held("uninstall")
        time.sleep(1)
        self.program.terminate()
        self.assertEqual(self.program.wait(30), 0, self.program.log_tail())
        self.assert_nothing_else_after_exit(f"uninstall --name {EXECUTOR_SERVICE}")
        self.assertIn("abandoned", self.program.log())
        self.program = None

    def assert_nothing_else_after_exit(self, expected_call):
        self.assertEqual(self.autostart_entries(), [])
        self.assertEqual(self.executor_requests(), [])
        self.assertEqual(self.program_calls(), [expected_call])


if __name__ == "__main__":
    harness.main()
