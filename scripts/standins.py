#!/usr/bin/env python3
"""Local stand-ins for a run of the program without a real deployment.

    standins.py WORLD_DIR
    standins.py join [WORLD_DIR] [--name "FIRST LAST"]

In WORLD_DIR, an existing folder (scripts/run makes one): starts the fake
backend (WebSocket + HTTPS with a throw-away CA), tells it to answer join
requests, starts the enrolment stand-in (it approves a device by itself 10 s
after the device asked), and prepares WORLD_DIR/resources:
executor.exe (the fake executor), TarnWick.exe (the fake session program) and
config.yaml pointing at the backend. Writes WORLD_DIR/env (NAME=value lines
for the program) once ready, then stays until SIGTERM/SIGINT, when the
backend ends with it.

`join` makes a stand-in client ask to join a session of that running world
(the backend starts one first when none runs), so that the program shows its
accept/reject card; it prints the answer the client got. WORLD_DIR may be
left out while one world runs.

The same world is importable (`World`) for the end-to-end tests, which also
drive the backend and the enrolment stand-in through their control ports.
What the backend saw (its control events: ws_open, ws_text, ...) goes to
WORLD_DIR/backend-events.jsonl, one JSON object a line.
"""
import argparse
import glob
import json
import os
import queue
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
EXECUTOR_SERVICE = "Vexaloft.in.quillory.app.Executor"
WORLDS = "/tmp/quillory-run-*"
USAGE = """usage: standins.py WORLD_DIR
       standins.py join [WORLD_DIR] [--name "FIRST LAST"]

  WORLD_DIR   start the stand-ins in that folder (an existing one) and stay
              until SIGTERM/SIGINT (scripts/run does this)
  join        a stand-in client asks to join a session of the running world;
              the program shows the accept/reject card (a session is started
              first when none runs; the device must be enrolled and connected)
"""
JOIN_RESPONSE = json.dumps({"type": "join_response", "source": {"type": "", "id": None},
                            "target": {"type": "", "id": None},
                            "payload": {"turn_user": None, "turn_pass": "stand-in"}})


class StartError(Exception):
    pass


def wrapper(path, script, env):
    exports = "".join(f"export {k}='{v}'\n" for k, v in env.items())
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n{exports}exec {sys.executable} {script} \"$@\"\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def wait_ready(peer, workdir, what, tries):
    """The peer's ready.json once written; raises when the peer ends first."""
    ready = os.path.join(workdir, "ready.json")
    for _ in range(tries):
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            with open(ready, encoding="utf-8") as f:
                return json.load(f)
        if peer.poll() is not None:
            raise StartError(f"{what} ended early")
        time.sleep(0.05)
    raise StartError(f"{what} did not get ready")


class BackendControl:
    """The fake backend's control connection: commands wait for their ack;
    events (what the host did) are kept in order as they come."""

    def __init__(self, port, record_to=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        # Unbuffered, so that a watcher of the file sees each event at once.
        self.record = open(record_to, "wb", buffering=0) if record_to else None
        self.events = []
        self.cond = threading.Condition()
        self.acks = queue.Queue()
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.sock.makefile("r", encoding="utf-8"):
            e = json.loads(line)
            if e.get("event") == "ack":
                self.acks.put(e.get("id"))
                continue
            if self.record:
                self.record.write((json.dumps(e) + "\n").encode())
            with self.cond:
                self.events.append(e)
                self.cond.notify_all()

    def command(self, cmd, timeout=10):
        cid = self.next_id
        self.next_id += 1
        self.sock.sendall((json.dumps(dict(cmd, id=cid)) + "\n").encode())
        while True:
            if self.acks.get(timeout=timeout) == cid:
                return

    def wait_event(self, pred, timeout=30):
        """The first event that matches `pred`; raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching backend event; seen: " + json.dumps(self.events)[-2000:])
                self.cond.wait(left)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class EnrolmentControl:
    def __init__(self, control_port):
        self.base = f"http://127.0.0.1:{control_port}"

    def command(self, cmd):
        req = urllib.request.Request(self.base + "/control", data=json.dumps(cmd).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def state(self):
        with urllib.request.urlopen(self.base + "/state", timeout=10) as r:
            return json.load(r)


class World:
    """The fake backend and the enrolment stand-in as processes of their own
    group, and a resource folder whose executor and session program are the
    fakes. `env` is the program's environment for this world."""

    def __init__(self, root, enrolment_port=8443, auto_approve_after=None, session_env=None):
        self.root = os.path.abspath(root)
        self.res = os.path.join(self.root, "resources")
        self.enrolment_port = enrolment_port
        self.auto_approve_after = auto_approve_after
        self.session_env = session_env or {}
        self.peers = []
        self.backend = None
        self.enrolment = None
        self.env = {}

    def _start_peer(self, args):
        p = subprocess.Popen([sys.executable] + args, start_new_session=True)
        self.peers.append(p)
        return p

    def start(self):
        os.makedirs(self.res, exist_ok=True)
        backend_dir = os.path.join(self.root, "backend")
        enrol_dir = os.path.join(self.root, "enrolment")
        os.makedirs(backend_dir, exist_ok=True)
        os.makedirs(enrol_dir, exist_ok=True)
        backend = self._start_peer([os.path.join(PEERS, "fake_backend", "main.py"), "--workdir", backend_dir])
        # The enrolment service and the backend's host API for the front end;
        # the front end was built with this origin.
        args = [os.path.join(PEERS, "fake_enrolment", "main.py"), "--workdir", enrol_dir,
                "--port", str(self.enrolment_port), "--san", "IP:127.0.0.1"]
        if self.auto_approve_after is not None:
            args += ["--auto-approve-after", str(self.auto_approve_after)]
        enrolment = self._start_peer(args)
        info = wait_ready(backend, backend_dir, "the fake backend", 400)
        enrol_info = wait_ready(enrolment, enrol_dir, "the enrolment stand-in", 1200)
        # The backend lives as long as this connection.
        self.backend = BackendControl(info["control_port"], os.path.join(self.root, "backend-events.jsonl"))
        self.backend.command({"cmd": "on_join", "text": JOIN_RESPONSE})
        self.enrolment = EnrolmentControl(enrol_info["control_port"])

        peer_env = {k: os.environ[k] for k in ("PEER_PYTHON", "PEERS_DIR", "PEERS_BUILD_DIR") if k in os.environ}
        executor_env = dict(peer_env, FAKE_EXECUTOR_SERVE="1",
                            FAKE_EXECUTOR_STATE_DIR=os.path.join(self.root, "executor-state"))
        wrapper(os.path.join(self.res, "executor.exe"), os.path.join(PEERS, "fake_executor", "main.py"), executor_env)
        wrapper(os.path.join(self.res, "TarnWick.exe"), os.path.join(PEERS, "fake_session", "main.py"),
                dict(peer_env, **self.session_env))
        with open(os.path.join(self.res, "config.yaml"), "w") as f:
            f.write(f"endpoint: wss://127.0.0.1:{info['ws_port']}\n"
                    f"http_endpoint: https://127.0.0.1:{info['http_port']}\n"
                    f"session_bin_path: {os.path.join(self.res, 'TarnWick.exe')}\n"
                    "verify_client: false\n")
        self.env = {"QUILLORY_RESOURCE_DIR": self.res, "QUILLORY_EXTRA_CA_FILE": info["ca_file"],
                    "QUILLORY_LOG_DIR": os.path.join(self.root, "logs"),
                    "QUILLORY_WEBVIEW_TRUSTED_CERT": os.path.join(enrol_dir, "server.pem"),
                    # The executor service it starts detached ends with this world's owner.
                    "FAKE_EXECUTOR_OWNER_PID": str(os.getpid())}
        return self

    def alive(self):
        return all(p.poll() is None for p in self.peers)

    def close(self):
        # The fake executor's service runs detached: stop it through its own command line.
        executor = os.path.join(self.res, "executor.exe")
        if os.access(executor, os.X_OK):
            subprocess.run([executor, "uninstall", "--name", EXECUTOR_SERVICE],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
        if self.backend:
            self.backend.close()
        for peer in self.peers:
            try:
                os.killpg(peer.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            peer.wait()
        self.peers = []


def read_events(path):
    """The JSON lines of an events file written so far."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written
    except FileNotFoundError:
        pass
    return out


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Joins:
    """The running world's side of `join`: a control socket in the world
    folder. Each client joins the session the backend started last, or a new
    one when that session's program has ended."""

    def __init__(self, world):
        self.world = world
        self.commands = os.path.join(world.root, "session-commands.jsonl")
        self.events = os.path.join(world.root, "session-events.jsonl")
        open(self.commands, "w").close()
        self.session = None  # (id, pid of its program)
        self.sessions = 0
        self.clients = 0
        self.path = os.path.join(world.root, "standins.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chmod(self.path, 0o600)
        self.server.listen(4)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(60)
                    line = conn.makefile("r", encoding="utf-8").readline()
                    if not line:
                        continue  # a look whether this world runs
                    request = json.loads(line)
                    if not isinstance(request, dict) or request.get("cmd") != "join":
                        raise StartError("unknown request (only join is served)")
                    reply = {"ok": self.join(str(request.get("first_name", "")), str(request.get("last_name", "")))}
                except StartError as e:
                    reply = {"error": str(e)}
                except Exception as e:  # noqa: BLE001 - a bad request must not end the world
                    reply = {"error": f"the request failed: {e!r}"}
                try:
                    conn.sendall((json.dumps(reply) + "\n").encode())
                except OSError:
                    pass

    def host_connected(self):
        """Whether the program holds a connection to the backend and asked to join it."""
        state = None
        for e in self.world.backend.events:
            if e.get("event") == "ws_open":
                state = "open"
            elif e.get("event") == "ws_closed":
                state = None
            elif state == "open" and e.get("event") == "ws_text" and '"join_request"' in e.get("text", ""):
                state = "joined"
        return state == "joined"

    def start_session(self):
        if not self.host_connected():
            raise StartError("the program is not connected to the stand-in backend (enrol the device first: "
                             "the enrolment stand-in approves it by itself after 10 s)")
        self.sessions += 1
        sid = f"standin-session-{self.sessions}"
        # A new session program reads its commands from the start of the file.
        open(self.commands, "w").close()
        seen = len(read_events(self.events))
        self.world.backend.command({"cmd": "send", "text": json.dumps({
            "type": "start_session", "source": {"type": "", "id": None}, "target": {"type": "", "id": None},
            "payload": {"session_id": sid}})})
        deadline = time.monotonic() + 30
        pid = None
        while time.monotonic() < deadline:
            for e in read_events(self.events)[seen:]:
                if e.get("event") == "started" and sid in e.get("args", []):
                    pid = e.get("pid")
                elif e.get("event") == "init" and pid:
                    self.session = (sid, pid)
                    return
            time.sleep(0.1)
        raise StartError(f"the session {sid} did not start (see the program's log)")

    def join(self, first_name, last_name):
        if self.session is None or not pid_alive(self.session[1]):
            self.start_session()
        self.clients += 1
        cid = f"standin-client-{self.clients}"
        with open(self.commands, "a") as f:
            f.write(json.dumps({"op": "client", "id": cid, "first_name": first_name or "Stand-in",
                                "last_name": last_name or f"Client {self.clients}",
                                "email": f"{cid}@example.invalid", "wait": False}) + "\n")
        return {"client": cid, "session": self.session[0]}

    def close(self):
        self.server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def answers(path):
    """Whether a world's control socket is served (a world killed outright leaves its socket)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def serve(root):
    world = World(root, enrolment_port=int(os.environ.get("QUILLORY_RUN_ENROLMENT_PORT", "8443")),
                  auto_approve_after=10,
                  session_env={"FAKE_SESSION_COMMANDS": os.path.join(os.path.abspath(root), "session-commands.jsonl"),
                               "FAKE_SESSION_EVENTS": os.path.join(os.path.abspath(root), "session-events.jsonl")})
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    joins = None
    try:
        try:
            world.start()
            joins = Joins(world)
        except (StartError, OSError) as e:
            sys.exit(f"standins.py: {e}")
        with open(os.path.join(world.root, "env.tmp"), "w") as f:
            f.write("".join(f"{k}={v}\n" for k, v in world.env.items()))
        os.rename(os.path.join(world.root, "env.tmp"), os.path.join(world.root, "env"))
        while not stop and world.alive():
            time.sleep(0.2)
    finally:
        if joins:
            joins.close()
        world.close()


def join(argv):
    ap = argparse.ArgumentParser(prog="standins.py join",
                                 description="A stand-in client asks to join a session of the running world.")
    ap.add_argument("world", nargs="?", help="the world folder (default: the one running world)")
    ap.add_argument("--name", default="", help='the client\'s name, "FIRST LAST"')
    ap.add_argument("--timeout", type=float, default=60, help="seconds to wait for the answer (default 60)")
    args = ap.parse_args(argv)
    if args.world:
        root = os.path.abspath(args.world)
    else:
        running = [os.path.dirname(p) for p in glob.glob(os.path.join(WORLDS, "standins.sock")) if answers(p)]
        if len(running) != 1:
            sys.exit("standins.py join: " + ("no running world found (start scripts/run first)" if not running else
                                             "more than one world runs; name one: " + " ".join(sorted(running))))
        root = running[0]
    first, _, last = args.name.strip().partition(" ")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(60)
        sock.connect(os.path.join(root, "standins.sock"))
        sock.sendall((json.dumps({"cmd": "join", "first_name": first, "last_name": last}) + "\n").encode())
        reply = json.loads(sock.makefile("r", encoding="utf-8").readline() or "{}")
    except (OSError, ValueError) as e:
        sys.exit(f"standins.py join: no running world in {root} ({e})")
    finally:
        sock.close()
    if "ok" not in reply:
        sys.exit(f"standins.py join: {reply.get('error', 'no answer')}")
    cid = reply["ok"]["client"]
    print(f"{cid} asks to join session {reply['ok']['session']}: accept or reject it in the program", flush=True)
    deadline = time.monotonic() + args.timeout
    events = os.path.join(root, "session-events.jsonl")
    while time.monotonic() < deadline:
        for e in read_events(events):
            if e.get("client") != cid:
                continue
            if e.get("event") == "approval":
                print(f"{cid}: {e.get('message') or ('approved' if e.get('approved') else 'refused')}")
                return 0
            if e.get("event") == "client_end":
                print(f"{cid}: ended without an answer ({e.get('details') or e.get('code')})")
                return 1
        time.sleep(0.1)
    print(f"{cid}: no answer within {args.timeout:g} s")
    return 1


def main():
    argv = sys.argv[1:]
    if not argv or argv[0] in ("-h", "--help", "help"):
        print(USAGE, end="", file=sys.stdout if argv else sys.stderr)
        return 0 if argv else 2
    if argv[0] == "join":
        return join(argv[1:])
    # The world folder must exist already, so that a mistyped command is an
    # error that creates nothing.
    if argv[0].startswith("-") or len(argv) != 1 or not os.path.isdir(argv[0]):
        if len(argv) == 1 and not argv[0].startswith("-"):
            print(f"standins.py: {argv[0]}: neither a command nor a folder", file=sys.stderr)
        print(USAGE, end="", file=sys.stderr)
        return 2
    serve(argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
