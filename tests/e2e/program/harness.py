"""End-to-end harness: the stand-in world, the real program and its script
channel, for suites run by ctest under tests/desktop/with-display.

    class MyTest(harness.ProgramTestCase):
        def test_x(self):
            self.start_world()               # backend, enrolment, resources
            self.start_program()             # the real program, channel ready
            self.ui.wait_for("main", "return !!q.testId('enrolment-page')")

The program ends the way a user ends it (`quit`: the tray's "Quit", a second
start with "exit", SIGTERM), and its exit status is checked: at teardown a
program still running is ended by SIGTERM and must exit 0. SIGKILL is only the
last resort after a failure. Everything a test starts ends with it, also on
failure: the program and each stand-in run in process groups of their own
that are killed and reaped, and this process is the reaper of their orphans
(the fake executor's service runs detached), which are killed at teardown too.

Suites run in a network namespace of their own (own-network), where the
enrolment stand-in's fixed port is always free; run by hand outside one, a
file lock orders them with other runs on the machine.

Environment (set by CMake): QUILLORY_PROGRAM, QUILLORY_E2E_FRONTEND (the
front end built against the loopback stand-in), QUILLORY_E2E_ENROLMENT_PORT,
QUILLORY_E2E_ARTEFACTS (screenshots: a folder of the suite's own, since
suites run side by side and may share test names), PEER_PYTHON, PEERS_DIR,
PEERS_BUILD_DIR.

A wait that times out says what the page showed and how the program's log
ended (`Channel.report`), and a failed test leaves screenshots of the visible
windows as they were ("failure-<window>.png").
"""
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from standins import World  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
# What a time-out's message carries: the program log's last lines and at most
# this much of the page's text.
REPORT_LOG_LINES = 40
REPORT_PAGE_CHARS = 4000


def become_subreaper():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def sweep_orphans(limit=5.0):
    """Kills and reaps every process left as this process's child; gives the
    names of those that were still running."""
    left = []
    deadline = time.monotonic() + limit
    while True:
        kids = children_of(os.getpid())
        for pid in kids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                if cmd:
                    left.append(cmd)
                os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        if not kids or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def hold_port(port, timeout=400):
    """A lock on the enrolment stand-in's fixed port, held while the file
    descriptor is open (None inside a network namespace of our own, where
    the port is ours alone)."""
    if os.environ.get("QUILLORY_OWN_NETWORK") == "1":
        return None
    path = os.path.join(tempfile.gettempdir(), f"quillory-e2e-port-{port}.lock")
    fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > deadline:
                os.close(fd)
                raise AssertionError(f"port {port} stayed taken by another end-to-end run")
            time.sleep(0.2)


# Helpers every script gets (`q.*`): finding elements the way a user sees them
# and acting on them as a user would (React listens to real input events).
PRELUDE = r"""
const q = {
  all: (sel) => [...document.querySelectorAll(sel)],
  testId: (id) => document.querySelector(`[data-testid="${id}"]`),
  testIds: (id) => [...document.querySelectorAll(`[data-testid="${id}"]`)],
  text: () => document.body ? document.body.innerText : "",
  button: (name, root) => [...(root || document).querySelectorAll("button")].find(
      (b) => b.getAttribute("aria-label") === name || b.textContent.trim() === name),
  byLabel: (text) => {
    const l = [...document.querySelectorAll("label")].find((x) => x.textContent.includes(text));
    return l ? l.querySelector("input,textarea,select") : document.querySelector(`[aria-label="${text}"]`);
  },
  fill: (el, value) => {
    const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set;
    set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return el.value;
  },
  click: (el) => {
    if (!el) throw new Error("nothing to click");
    if (el.disabled) throw new Error("the element is disabled");
    el.click();
    return true;
  },
  invoke: (cmd, args) => window.__QUILLORY_HOST__.invoke(cmd, args),
};
"""


class ChannelError(Exception):
    pass


class Channel:
    """The program's script channel (JSON lines over a Unix socket)."""

    def __init__(self, path, program, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if program.exited() or time.monotonic() > deadline:
                    raise ChannelError("the program's script channel did not open\n" + program.log_tail())
                time.sleep(0.1)
        self.reader = self.sock.makefile("r", encoding="utf-8")
        self.next_id = 1
        self.program = program

    def request(self, op, timeout=60, **fields):
        rid = self.next_id
        self.next_id += 1
        self.sock.settimeout(timeout)
        self.sock.sendall((json.dumps(dict(fields, id=rid, op=op)) + "\n").encode())
        while True:
            line = self.reader.readline()
            if not line:
                raise ChannelError("the script channel closed")
            reply = json.loads(line)
            if reply.get("id") == rid:
                break
        if "error" in reply:
            raise ChannelError(reply["error"])
        return reply["ok"]

    def eval(self, window, script, timeout=60):
        """Runs `script` (an async function body; `q` helpers in scope) in a
        window and gives its value."""
        return self.request("eval", window=window, script=PRELUDE + script, timeout=timeout)

    def wait_for(self, window, script, timeout=30, what=None):
        """Evaluates `script` until it gives a truthy value, which it returns."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                value = self.eval(window, script)
                if value:
                    return value
                last = value
            except ChannelError as e:
                last = f"error: {e}"
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what or script!r} in {window}; last: {last!r}\n"
                                     + self.report(window))
            time.sleep(0.1)

    def wait_in_view(self, window, element, timeout=30):
        """Waits until the element (a script expression) lies wholly inside the
        window's viewport and has stopped moving: before a screenshot, as
        cards slide in and windows grow to their content."""
        script = (f"const el = ({element}); if (!el) return false; const r = el.getBoundingClientRect();"
                  "return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight + 0.5 && "
                  "[Math.round(r.top), Math.round(r.bottom), innerHeight]")
        deadline = time.monotonic() + timeout
        last = None
        while True:
            value = self.eval(window, script)
            if value and value == last:
                return value
            last = value
            if time.monotonic() > deadline:
                raise AssertionError(f"{element} did not settle in view in {window}; last: {last!r}\n"
                                     + self.report(window))
            time.sleep(0.15)

    def page_text(self, window, timeout=10):
        """What a window's page shows as text (or why it could not be read)."""
        try:
            text = self.eval(window, "return q.text()", timeout=timeout)
        except (ChannelError, OSError) as e:
            return f"(not readable: {e})"
        return text if len(text) <= REPORT_PAGE_CHARS else text[:REPORT_PAGE_CHARS] + " [...]"

    def report(self, window):
        """For a failure's message: the window's page text and the last lines
        of the program's log, so that a time-out says whether the page or the
        program was stuck, and where."""
        return (f"---- page text of {window} ----\n{self.page_text(window)}\n"
                f"---- program log (last {REPORT_LOG_LINES} lines) ----\n{self.program.log_tail(REPORT_LOG_LINES)}")

    def snapshot(self, window, path):
        return self.request("snapshot", window=window, path=path)

    def windows(self):
        return {w["label"]: w for w in self.request("windows")}

    def close(self):
        self.reader.close()
        self.sock.close()


class Program:
    """The real program as a child in its own process group; stderr to a file."""

    def __init__(self, env, args=(), log_path=None):
        self.log_path = log_path
        program = os.environ.get("QUILLORY_PROGRAM", "quillory-streamer")
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)

    def exited(self):
        return self.proc.poll() is not None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_tail(self, n=60):
        return "\n".join(self.log().splitlines()[-n:])

    def wait(self, timeout):
        """The exit status once the program ended (a signal as its negative
        number), or None when it still runs after `timeout` seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def terminate(self):
        if not self.exited():
            self.proc.send_signal(signal.SIGTERM)

    def stop(self):
        """The last resort, after a failure: SIGKILL to the program's group."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def _gdbus(*args, env=None):
    """A `gdbus call` on the session bus; its printed reply."""
    r = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=30, env=env)
    if r.returncode != 0:
        raise AssertionError(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


class TrayMenu:
    """The program's tray menu as a tray host sees it: the StatusNotifierItem
    served by the program's process, its dbusmenu read and clicked over the
    session bus."""

    ITEM = "/org/ayatana/NotificationItem/tray"

    def __init__(self, pid, env=None):
        """`env`: for a program on another session bus than ours."""
        self.pid = pid
        self.env = env
        self.owner = None
        self.menu = None

    def _call(self, *args):
        return _gdbus(*args, env=self.env)

    def find(self):
        """Whether the program serves its tray item (its bus name and menu)."""
        names = re.findall(r"'(:[0-9.]+)'", self._call("--dest", "org.freedesktop.DBus", "--object-path",
                                                       "/org/freedesktop/DBus", "--method",
                                                       "org.freedesktop.DBus.ListNames"))
        for name in names:
            try:
                pid = self._call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                 "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                if int(re.search(r"uint32 (\d+)", pid).group(1)) != self.pid:
                    continue
                menu = self._call("--dest", name, "--object-path", self.ITEM, "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
            except AssertionError:
                continue
            self.owner, self.menu = name, re.search(r"'(/[^']*)'", menu).group(1)
            return True
        return False

    def entries(self):
        """{label: id} of the menu's top level."""
        layout = self._call("--dest", self.owner, "--object-path", self.menu, "--method",
                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        return {label: int(item) for item, label in re.findall(r"<\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}

    def click(self, label):
        entries = self.entries()
        if label not in entries:
            raise AssertionError(f"the tray menu has no {label!r}: {sorted(entries)}")
        self._call("--dest", self.owner, "--object-path", self.menu, "--method", "com.canonical.dbusmenu.Event",
                   "--", str(entries[label]), "clicked", "<int32 0>", "uint32 0")


class SessionProgram:
    """The fake session program's command and event files."""

    def __init__(self, folder):
        self.commands = os.path.join(folder, "session-commands.jsonl")
        self.events = os.path.join(folder, "session-events.jsonl")
        open(self.commands, "w").close()

    def env(self):
        return {"FAKE_SESSION_COMMANDS": self.commands, "FAKE_SESSION_EVENTS": self.events}

    def tell(self, command):
        with open(self.commands, "a") as f:
            f.write(json.dumps(command) + "\n")

    def event(self, name, pred=None, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.events) as f:
                    for line in f:
                        try:
                            e = json.loads(line)
                        except ValueError:
                            continue
                        if e.get("event") == name and (pred is None or pred(e)):
                            return e
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"the session program reported no {name} event")
            time.sleep(0.05)


def message_type(text):
    """The type of a backend frame the host sent, or None."""
    try:
        return json.loads(text).get("type")
    except (ValueError, AttributeError):
        return None


def backend_message(kind, payload):
    """A backend frame as the host expects it."""
    return json.dumps({"type": kind, "source": {"type": "", "id": None},
                       "target": {"type": "", "id": None}, "payload": payload})


class ProgramTestCase(unittest.TestCase):
    """One program under test (and, when started, its stand-in world) per test."""

    WINDOWS = ("main", "splashscreen", "notifications")

    def setUp(self):
        become_subreaper()
        self.dir = tempfile.mkdtemp(prefix="quillory-e2e-")
        os.chmod(self.dir, 0o700)
        self.addCleanup(self._teardown)
        self.world = None
        self.port_lock = None
        self.program = None
        self.ui = None
        self.session = SessionProgram(self.dir)
        self.artefacts = os.path.join(os.environ.get("QUILLORY_E2E_ARTEFACTS", os.path.join(self.dir, "artefacts")),
                                      self.id().split(".")[-1])
        shutil.rmtree(self.artefacts, ignore_errors=True)
        os.makedirs(self.artefacts, exist_ok=True)
        print(f"screenshots: {self.artefacts}", file=sys.stderr)

    def _teardown(self):
        if self.ui:
            if self.program and not self.program.exited() and self._outcome_failed():
                try:
                    self.screenshots("failure")
                except (ChannelError, OSError) as e:
                    print(f"no screenshots at the failure: {e}", file=sys.stderr)
            self.ui.close()
            self.ui = None
        ended_badly = None
        if self.program:
            failed = self._outcome_failed()
            # A program the test ended itself has had its status checked there.
            code = 0
            if not self.program.exited():
                # As a user's session ends it; after a failure not for long.
                self.program.terminate()
                code = self.program.wait(10 if failed else 60)
                if code is None:
                    self.program.stop()
            if failed or code != 0:
                print("---- program log (tail) ----\n" + self.program.log_tail(200), file=sys.stderr)
            if code != 0 and not failed:
                ended_badly = "still running after 60 s" if code is None else code
        if self.world:
            self.world.close()
        if self.port_lock is not None:
            os.close(self.port_lock)
        left = sweep_orphans()
        shutil.rmtree(self.dir, ignore_errors=True)
        if left:
            print("left behind and killed: " + "; ".join(left), file=sys.stderr)
        if ended_badly is not None:
            self.fail(f"the program did not exit 0 at SIGTERM: {ended_badly}")

    def _outcome_failed(self):
        # A clean-up runs as a test part of its own, whose outcome starts out
        # successful: the test's failure is read from the result as well.
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        result = getattr(outcome, "result", None)
        if result is not None and any(test is self for test, _ in list(result.errors) + list(result.failures)):
            return True
        return not getattr(outcome, "success", True)

    def start_world(self, **kwargs):
        port = int(os.environ.get("QUILLORY_E2E_ENROLMENT_PORT", "47443"))
        self.port_lock = hold_port(port)
        self.world = World(os.path.join(self.dir, "world"), enrolment_port=port,
                           session_env=self.session.env(), **kwargs)
        self.world.start()
        return self.world

    def program_env(self, extra=None):
        env = dict(os.environ)
        for d in ("config", "data", "cache"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        env.update({
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "QUILLORY_LOG_STYLE": "never",
            "QUILLORY_TEST_SCRIPT_SOCKET": os.path.join(self.dir, "script.sock"),
        })
        if os.environ.get("QUILLORY_E2E_FRONTEND"):
            env["QUILLORY_TEST_ASSET_DIR"] = os.environ["QUILLORY_E2E_FRONTEND"]
        if self.world:
            env.update(self.world.env)
        else:
            os.makedirs(os.path.join(self.dir, "resources"), exist_ok=True)
            env["QUILLORY_RESOURCE_DIR"] = os.path.join(self.dir, "resources")
            env["QUILLORY_LOG_DIR"] = os.path.join(self.dir, "logs")
        env.update(extra or {})
        return env

    def start_program(self, args=(), env=None):
        self.starts = getattr(self, "starts", 0) + 1
        log = os.path.join(self.dir, f"program-{self.starts}.log")
        self.program = Program(self.program_env(env), args, log)
        self.ui = Channel(os.path.join(self.dir, "script.sock"), self.program)
        return self.program

    QUIT_WAYS = ("tray", "exit", "sigterm")

    def quit(self, how="sigterm", timeout=60):
        """Ends the program as a user does and checks that it exits 0: "tray"
        clicks Quit in its tray menu, "exit" starts it again with `exit`,
        "sigterm" is what the end of the user's session sends."""
        program = self.program
        if how == "tray":
            tray = TrayMenu(program.proc.pid)
            self.wait_until(tray.find, timeout=30, what="the program's tray item")
            tray.click("Quit")
        elif how == "exit":
            second = start_second(self, ("exit",))
            self.assertEqual(second.wait(timeout), 0, "the second start with exit:\n" + second.log_tail())
        elif how == "sigterm":
            program.terminate()
        else:
            raise ValueError(f"no way to quit named {how!r}")
        code = program.wait(timeout)
        if self.ui:
            self.ui.close()
            self.ui = None
        self.assertEqual(code, 0, f"the program's exit status after quit by {how} "
                                  f"(None: still running)\n{program.log_tail(25)}")
        return code

    def stop_program(self, how="sigterm"):
        self.quit(how)

    def start_enrolled(self, args=(), env=None):
        """The program of an enrolled device: the stand-in knows the device,
        its two tokens are stored through the program's own commands (into the
        test's Secret Service), and a fresh start finds them. Gives the tokens."""
        tokens = self.seed_enrolment()
        self.start_program(args, env)
        return tokens

    def seed_enrolment(self):
        """Makes the device enrolled: the stand-in knows it and its two tokens
        are stored through a start of the program, which has ended again.
        Gives the tokens."""
        tokens = {"host_token": "ht-e2e-seeded", "quillory_host_token": "qht-e2e-seeded"}
        self.world.enrolment.command(dict(tokens, cmd="seed"))
        self.start_program()
        self.ui.wait_for("main", "return document.readyState === 'complete' && !!window.__QUILLORY_HOST__")
        self.ui.eval("main", f"await q.invoke('store_api_token', {{token: {json.dumps(tokens['host_token'])}}});"
                             f"await q.invoke('store_quillory_host_token', "
                             f"{{token: {json.dumps(tokens['quillory_host_token'])}}}); return true")
        self.stop_program()
        return tokens

    def wait_connected(self):
        """The dashboard of a running service connected to the backend."""
        self.ui.wait_for("main", "return !!q.testId('dashboard')", timeout=60, what="the dashboard")
        self.wait_backend_event(lambda e: e.get("event") == "ws_text" and message_type(e["text"]) == "join_request",
                                timeout=60, what="the host's join_request")
        self.ui.wait_for("main", "return q.text().includes('Connected and ready to start sessions')",
                         timeout=60, what="the connected status")

    def start_session(self, session_id):
        """The backend starts a session; waits until its program identified itself."""
        self.world.backend.command({"cmd": "send", "text": backend_message("start_session", {"session_id": session_id})})
        return self.session.event("init", timeout=60)

    def wait_until(self, check, timeout=30, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}\n" + self.report())
            time.sleep(0.1)

    def report(self, window="main"):
        """The page text of `window` and the program log's last lines, for a
        failure's message."""
        if self.ui:
            return self.ui.report(window)
        if self.program:
            return (f"---- program log (last {REPORT_LOG_LINES} lines) ----\n"
                    + self.program.log_tail(REPORT_LOG_LINES))
        return ""

    def wait_backend_event(self, pred, timeout=30, what="a backend event"):
        """The fake backend's first event that matches `pred`; a time-out
        reports like the other waits."""
        try:
            return self.world.backend.wait_event(pred, timeout=timeout)
        except TimeoutError as e:
            raise AssertionError(f"timed out waiting for {what}: {e}\n" + self.report()) from None

    def screenshots(self, moment):
        """PNGs of the shell's visible windows, for a person to look at."""
        saved = []
        for label, info in self.ui.windows().items():
            if not info["visible"]:
                continue
            path = os.path.join(self.artefacts, f"{moment}-{label}.png")
            try:
                self.ui.snapshot(label, path)
                saved.append(path)
            except ChannelError as e:
                print(f"no screenshot of {label} at {moment}: {e}", file=sys.stderr)
        return saved


def main():
    unittest.main(verbosity=2)


# Host events as a page receives them, recorded in the page itself in the
# order they arrive: the recorder subscribes as the front end does (a listener
# id from the shell, a handler in the page's event table), so the events seen
# are the ones the shell delivered to that window. Calling it again empties
# the record (each name is subscribed once).
def record_events(ui, window, names):
    ui.eval(window, "window.__e2eEvents = []; const seen = (window.__e2eSubscribed = window.__e2eSubscribed || {});"
                    "const table = (window.__QUILLORY_EVENTS__ = window.__QUILLORY_EVENTS__ || {});"
                    f"for (const name of {json.dumps(list(names))}) {{"
                    "  if (seen[name] !== undefined) continue;"
                    "  seen[name] = await q.invoke('plugin:event|listen', {event: name});"
                    "  (table[name] = table[name] || {})[seen[name]] = (payload) => window.__e2eEvents.push({name, payload});"
                    "} return true")


def recorded_events(ui, window, names=None):
    """[(name, payload)] in order of arrival, optionally only those of `names`."""
    got = [(e["name"], e["payload"]) for e in ui.eval(window, "return window.__e2eEvents || []")]
    return [e for e in got if names is None or e[0] in names]


def start_second(test, args, env=None):
    """A second start of the program (same session bus and settings, no script
    channel of its own); ended at teardown if it is still running."""
    test.starts = getattr(test, "starts", 0) + 1
    second_env = test.program_env(env)
    second_env.pop("QUILLORY_TEST_SCRIPT_SOCKET", None)
    second = Program(second_env, args, os.path.join(test.dir, f"program-{test.starts}.log"))
    test.addCleanup(lambda: second.exited() or second.stop())
    return second


def open_view(ui, label):
    """Opens a dashboard view from the navigation and waits until its page
    transition is over (one view left, opaque and in place), so that what
    follows, a screenshot above all, sees the view as a user does."""
    ui.eval("main", f"return q.click(q.all('nav button').find((b) => b.textContent.trim().startsWith({label!r})))")
    ui.wait_for("main", "const views = q.testId('dashboard').querySelector('.overflow-y-auto').children;"
                        "if (views.length !== 1) return false;"
                        "return [views[0], views[0].firstElementChild].every((el) => { if (!el) return true;"
                        "  const s = getComputedStyle(el); return s.opacity === '1' &&"
                        "  (s.transform === 'none' || s.transform === 'matrix(1, 0, 0, 1, 0, 0)'); })",
                what=f"the {label} view settled")
