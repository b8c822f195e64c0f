#!/usr/bin/env python3
"""`scripts/run` as a new user meets it: a fresh clone of this tree with a
build folder of its own, run without a display (its own virtual X server),
against its stand-ins. The device is enrolled through the form (the
enrolment stand-in approves by itself), the dashboard says "Connected", a
stand-in client asks to join through `scripts/standins.py join` and is
accepted on its card, then the program is quit from its tray menu: the
script exits 0, leaves nothing behind and never wrote into the user's own
settings.

The clone gets the tracked changes of the working tree (so an uncommitted
edit is tested too) and this tree's installed front-end packages (hard
links; no network needed); ccache keeps its build cheap."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness

ROOT = harness.ROOT


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def clone(dest):
    """A fresh clone of this tree at its working state (tracked files)."""
    git("clone", "--quiet", "--no-hardlinks", ROOT, dest)
    state = git("stash", "create")  # the tracked changes, as a commit; empty when there are none
    if state:
        git("fetch", "--quiet", ROOT, state, cwd=dest)
        git("checkout", "--quiet", "--detach", "FETCH_HEAD", cwd=dest)
    modules = os.path.join(ROOT, "frontend", "node_modules")
    if os.path.isdir(modules):
        target = os.path.join(dest, "frontend", "node_modules")
        # Hard links where the temporary folder shares this tree's file system, else a copy.
        if subprocess.run(["cp", "-al", modules, target], stderr=subprocess.DEVNULL).returncode != 0:
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["cp", "-a", modules, target], check=True)
        # The packages are those of the same lock file, and their stamp says so: no reinstall.


class RunScript:
    """scripts/run in its own process group, its output in a file."""

    def __init__(self, tree, env, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([os.path.join(tree, "scripts", "run")], cwd=tree, env=env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def exited(self):
        return self.proc.poll() is not None

    def log_tail(self, n=80):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return "\n".join(f.read().splitlines()[-n:])

    def world(self):
        m = re.search(r"stand-ins ready in (\S+)", self.log_tail(1000))
        return m.group(1) if m else None

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def peer_pid(sock):
    """The process at the other end of a Unix socket."""
    pid, _, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return pid


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split("=", 1) for item in f.read().decode(errors="replace").split("\0") if "=" in item)


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        harness.become_subreaper()
        self.dir = tempfile.mkdtemp(prefix="quillory-run-test-")
        self.run_script = None
        self.addCleanup(self._teardown)

    def _teardown(self):
        if self.run_script and not self.run_script.exited():
            # After a failure only: what a user's Ctrl+C would leave is swept below.
            self.run_script.kill()
        left = harness.sweep_orphans()
        shutil.rmtree(self.dir, ignore_errors=True)
        if left:
            print("left behind and killed: " + "; ".join(left), file=sys.stderr)

    def test_fresh_clone_to_connected_dashboard_and_quit(self):
        tree = os.path.join(self.dir, "tree")
        clone(tree)
        outer_config = os.path.join(self.dir, "user-config")
        os.makedirs(outer_config)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUILLORY_RESOURCE_DIR")}
        env.update({
            "QUILLORY_RUN_XVFB": "1",
            "QUILLORY_RUN_TEST_HOOKS": "ON",
            "QUILLORY_TEST_SCRIPT_SOCKET": os.path.join(self.dir, "script.sock"),
            "QUILLORY_LOG_STYLE": "never",
            "XDG_CONFIG_HOME": outer_config,
            "JOBS": os.environ.get("JOBS", "2"),
        })
        self.run_script = run = RunScript(tree, env, os.path.join(self.dir, "run.log"))
        # The build comes first: most of it from ccache.
        built = time.monotonic()
        ui = harness.Channel(env["QUILLORY_TEST_SCRIPT_SOCKET"], run, timeout=1500)
        print(f"scripts/run: built and started in {time.monotonic() - built:.0f} s", file=sys.stderr)
        self.addCleanup(ui.close)
        # Only what runs was built.
        self.assertTrue(os.path.exists(os.path.join(tree, "build-run", "tests", "peers", "fake_executor")))
        self.assertFalse(os.path.exists(os.path.join(tree, "build-run", "tests", "lib", "shell_core_test")))
        world = run.world()
        self.assertTrue(world and os.path.isdir(world), run.log_tail())

        # Enrolment as a user does it; the stand-in approves by itself.
        ui.wait_for("main", "return !!q.testId('enrolment-page') && !!q.byLabel('Workspace slug')",
                    timeout=90, what="the enrolment page")
        ui.eval("main", "q.fill(q.byLabel('Workspace slug'), 'run-studio'); "
                        "return q.click(q.button('Register this device'))")
        ui.wait_for("main", "return !!q.testId('dashboard') && "
                            "q.text().includes('Connected and ready to start sessions')",
                    timeout=90, what="the dashboard saying Connected")
        text = ui.eval("main", "return q.text()")
        self.assertNotIn("Incompatible", text)

        # A stand-in client asks to join; the user accepts it on its card.
        join = subprocess.Popen([sys.executable, os.path.join(tree, "scripts", "standins.py"), "join", world,
                                 "--name", "Ada Lovelace"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        self.addCleanup(lambda: join.poll() is not None or (join.kill(), join.wait()))
        card = "q.testIds('pending-card').find((c) => c.textContent.includes('Ada'))"
        ui.wait_for("notifications", f"return !!{card}", timeout=60, what="the join card")
        ui.eval("notifications", f"return q.click(q.button('Accept', {card}))")
        out, _ = join.communicate(timeout=60)
        self.assertEqual(join.returncode, 0, out)
        self.assertIn("Connection approved", out)

        # Quit from the tray menu: the script ends with the program's 0.
        program = peer_pid(ui.sock)
        tray = harness.TrayMenu(program, env=dict(env, **{k: v for k, v in environ_of(program).items()
                                                         if k == "DBUS_SESSION_BUS_ADDRESS"}))
        deadline = time.monotonic() + 30
        while not tray.find():
            self.assertLess(time.monotonic(), deadline, "the program's tray item never appeared")
            time.sleep(0.2)
        tray.click("Quit")
        try:
            code = run.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.fail("scripts/run still runs 90 s after Quit\n" + run.log_tail())
        self.assertEqual(code, 0, run.log_tail())
        self.assertFalse(os.path.exists(world), "the stand-ins' world outlived the script")
        self.assertEqual(os.listdir(outer_config), [], "the run wrote into the user's own settings")


if __name__ == "__main__":
    unittest.main(verbosity=2)
