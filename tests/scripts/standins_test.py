#!/usr/bin/env python3
"""scripts/standins.py's command line, and the fake executor's service
commands (what scripts/run and its world use to end the detached executor):
a stop ends the executor of its own world only, even when the pid it has
recorded now belongs to another world's executor."""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STANDINS = os.path.join(ROOT, "scripts", "standins.py")
EXECUTOR = os.path.join(ROOT, "tests", "peers", "fake_executor", "main.py")
PR_SET_CHILD_SUBREAPER = 36


def running(pid):
    """Whether pid is a live process (a zombie waiting for its reaper is not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class StandinsCommandLineTest(unittest.TestCase):
    def test_a_word_that_is_neither_command_nor_folder_is_a_usage_error_that_creates_nothing(self):
        with tempfile.TemporaryDirectory() as cwd:
            for argv in (["bogus"], ["--bogus"], ["bogus", "more"], ["joinx"]):
                with self.subTest(argv=argv):
                    r = subprocess.run([sys.executable, STANDINS, *argv], cwd=cwd, capture_output=True,
                                       text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("usage: standins.py WORLD_DIR", r.stderr)
                    self.assertEqual(os.listdir(cwd), [])
                    self.assertNotIn("Traceback", r.stderr)


class FakeExecutorStopTest(unittest.TestCase):
    """Two worlds, each with the executor service installed and serving."""

    def setUp(self):
        # Detached servers come back to this process when their starter ends,
        # so that the test reaps them.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.dir = tempfile.mkdtemp(prefix="quillory-standins-test-")
        self.addCleanup(self._teardown)
        os.mkdir(os.path.join(self.dir, "pipes"), 0o700)
        self.worlds = [os.path.join(self.dir, name) for name in ("a", "b")]
        for i, world in enumerate(self.worlds):
            self.executor(world, "install", "--pipe-path", rf"\\.\pipe\standins-test-{i}", "--name", "Svc")
        self.servers = [self.server(w) for w in self.worlds]

    def _teardown(self):
        for world in self.worlds:
            self.executor(world, "uninstall", "--name", "Svc", check=False)
        # What still runs (after a failed check) is ended here; the servers
        # came to this process when their starter ended, and are reaped.
        for pid in self.servers:
            if pid and running(pid):
                os.kill(pid, 9)
            try:
                os.waitpid(pid, 0)
            except (ChildProcessError, TypeError):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def executor(self, world, *args, check=True):
        env = dict(os.environ, FAKE_EXECUTOR_SERVE="1", FAKE_EXECUTOR_STATE_DIR=world,
                   QUILLORY_PIPE_ROOT=os.path.join(self.dir, "pipes"), FAKE_EXECUTOR_OWNER_PID=str(os.getpid()))
        r = subprocess.run([sys.executable, EXECUTOR, *args], env=env, capture_output=True, text=True, timeout=60)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def table(self, world):
        try:
            with open(os.path.join(world, "services.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def server(self, world):
        return self.table(world).get("Svc", {}).get("pid")

    def test_stop_ends_its_own_server(self):
        a, b = self.servers
        self.assertTrue(running(a) and running(b))
        self.executor(self.worlds[0], "stop", "--name", "Svc")
        self.assertFalse(running(a))
        self.assertTrue(running(b))
        self.assertEqual(self.table(self.worlds[0])["Svc"]["state"], "Stopped")

    def test_a_recorded_pid_that_now_belongs_to_another_worlds_executor_is_left_alone(self):
        a, b = self.servers
        # As after pid reuse: world a's record names world b's running server.
        table = self.table(self.worlds[0])
        table["Svc"]["pid"] = b
        with open(os.path.join(self.worlds[0], "services.json"), "w") as f:
            json.dump(table, f)
        for command in ("stop", "uninstall"):
            with self.subTest(command=command):
                self.executor(self.worlds[0], command, "--name", "Svc")
                self.assertTrue(running(b), f"{command} in world a ended world b's executor")
        self.assertTrue(running(a))  # no longer recorded: teardown ends it


if __name__ == "__main__":
    unittest.main(verbosity=2)
