#!/usr/bin/env python3
"""`scripts/run` as a new user meets it: a fresh clone of this tree with a
build folder of its own, run without a display (its own virtual X server),
against its stand-ins. The device is enrolled through the form (the
enrolment stand-in approves by itself), the dashboard says "Connected", a
stand-in client asks to join through `scripts/standins.py join` and is
accepted on its card, then the program is quit from its tray menu: the
script exits 0, leaves nothing behind and never wrote into the user's own
settings or home folder. A second `scripts/run` meanwhile says in one line
that one runs; help, a wrong argument and a missing display are answered
before anything is built or created.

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


def clone(dest, with_modules=True):
    """A fresh clone of this tree at its working state (tracked files)."""
    git("clone", "--quiet", "--no-hardlinks", ROOT, dest)
    state = git("stash", "create")  # the tracked changes, as a commit; empty when there are none
    if state:
        git("fetch", "--quiet", ROOT, state, cwd=dest)
        git("checkout", "--quiet", "--detach", "FETCH_HEAD", cwd=dest)
    modules = os.path.join(ROOT, "frontend", "node_modules")
    if with_modules and os.path.isdir(modules):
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
        """SIGTERM first, so that the script's own clean-up removes its world
        and private home; SIGKILL for what of its process group still runs
        after 30 s."""
        group = self.proc.pid
        try:
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.proc.poll()
            reap_orphans()
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        else:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()


BUILD_TOOLS = ("cmake", "ninja", "npm", "node", "dpkg-query", "apt-get", "c++", "g++")


def tool_traps(folder):
    """A folder of stand-ins for the build's tools that note being called in
    folder/called (a PATH entry put first)."""
    os.makedirs(folder)
    for tool in BUILD_TOOLS:
        path = os.path.join(folder, tool)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho {tool} >>"{folder}/called"\nexit 1\n')
        os.chmod(path, 0o755)
    return folder


def tools_called(folder):
    try:
        with open(os.path.join(folder, "called")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def reap_orphans():
    """Reaps the orphans that came to this process (a subreaper) and ended."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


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
            world = self.run_script.world()
            self.run_script.kill()
            if world and world.startswith("/tmp/quillory-run-"):
                shutil.rmtree(world, ignore_errors=True)
        left = harness.sweep_orphans()
        shutil.rmtree(self.dir, ignore_errors=True)
        if left:
            print("left behind and killed: " + "; ".join(left), file=sys.stderr)

    def test_help_wrong_argument_and_no_display_end_before_the_build(self):
        tree = os.path.join(self.dir, "tree")
        clone(tree, with_modules=False)
        traps = tool_traps(os.path.join(self.dir, "traps"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUILLORY_RESOURCE_DIR", "QUILLORY_RUN_XVFB")}
        env["PATH"] = traps + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        cases = [
            # (arguments, extra environment, exit status, text expected, on stdout)
            (["--help"], {"QUILLORY_RUN_XVFB": "1"}, 0,
             ["usage: scripts/run [minimized|update|exit|install|uninstall]", "JOBS", "QUILLORY_RUN_XVFB",
              "QUILLORY_RUN_ENROLMENT_PORT"], True),
            (["--bogus"], {"QUILLORY_RUN_XVFB": "1"}, 2, ["unknown argument: --bogus", "usage: scripts/run"], False),
            (["bogus"], {}, 2, ["unknown argument: bogus", "usage: scripts/run"], False),
            (["exit", "now"], {"QUILLORY_RUN_XVFB": "1"}, 2, ["usage: scripts/run"], False),
            ([], {}, 2, ["there is no display", "QUILLORY_RUN_XVFB=1"], False),
            (["minimized"], {}, 2, ["there is no display"], False),
        ]
        for args, extra, code, texts, on_stdout in cases:
            with self.subTest(args=args, env=extra):
                r = subprocess.run([os.path.join(tree, "scripts", "run"), *args], cwd=tree, env=dict(env, **extra),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for text in texts:
                    self.assertIn(text, r.stdout if on_stdout else r.stderr)
                self.assertEqual(tools_called(traps), [], "a build tool was called")
                self.assertEqual(git("status", "--porcelain", "--ignored", cwd=tree), "", "the run created files")

    def test_fresh_clone_to_connected_dashboard_and_quit(self):
        tree = os.path.join(self.dir, "tree")
        clone(tree)
        outer_config = os.path.join(self.dir, "user-config")
        os.makedirs(outer_config)
        outer_home = os.path.join(self.dir, "user-home")
        os.makedirs(outer_home)
        ccache_dir = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True).stdout.strip()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUILLORY_RESOURCE_DIR")}
        env.update({
            "QUILLORY_RUN_XVFB": "1",
            "QUILLORY_RUN_TEST_HOOKS": "ON",
            "QUILLORY_TEST_SCRIPT_SOCKET": os.path.join(self.dir, "script.sock"),
            "QUILLORY_LOG_STYLE": "never",
            "XDG_CONFIG_HOME": outer_config,
            # The user's home, which the run must leave alone; the build's
            # tools keep their caches elsewhere (ccache's stays shared).
            "HOME": outer_home,
            "CCACHE_DIR": ccache_dir or os.path.join(os.path.expanduser("~"), ".cache", "ccache"),
            "npm_config_cache": os.path.join(self.dir, "npm-cache"),
            "npm_config_update_notifier": "false",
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
        # The form asks the host name as it is first shown; a click before the
        # answer is in submits an empty device name, which only raises a toast.
        ui.wait_for("main", "return q.byLabel('Device name').value !== ''", timeout=60,
                    what="the device name prefilled")
        ui.eval("main", "q.fill(q.byLabel('Workspace slug'), 'run-studio'); "
                        "return q.click(q.button('Register this device'))")
        ui.wait_for("main", "return !!q.testId('dashboard') && "
                            "q.text().includes('Connected and ready to start sessions')",
                    timeout=90, what="the dashboard saying Connected")
        text = ui.eval("main", "return q.text()")
        self.assertNotIn("Incompatible", text)

        # A second scripts/run says in one line that one runs, before any build.
        traps = tool_traps(os.path.join(self.dir, "traps"))
        second = subprocess.run([os.path.join(tree, "scripts", "run")], cwd=tree, stdin=subprocess.DEVNULL,
                                env=dict(env, PATH=traps + os.pathsep + env.get("PATH", "/usr/bin:/bin")),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertEqual(second.stdout, "")
        self.assertEqual(len(second.stderr.splitlines()), 1, second.stderr)
        self.assertIn("another scripts/run", second.stderr)
        self.assertEqual(tools_called(traps), [])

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
        left = [os.path.relpath(os.path.join(d, f), outer_home) for d, _, files in os.walk(outer_home) for f in files]
        self.assertEqual(left, [], "the run left files in the user's home")


if __name__ == "__main__":
    unittest.main(verbosity=2)
