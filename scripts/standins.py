#!/usr/bin/env python3
"""Local stand-ins for a run of the program without a real deployment.

    standins.py WORLD_DIR

Starts the fake backend (WebSocket + HTTPS with a throw-away CA), tells it to
answer join requests, and prepares WORLD_DIR/resources: executor.exe (the fake
executor), TarnWick.exe (the fake session program) and config.yaml pointing
at the backend. Writes WORLD_DIR/env (NAME=value lines for the program) once
ready, then stays until SIGTERM/SIGINT, when the backend ends with it.
What the backend saw (its control events: ws_open, ws_text, ...) goes to
WORLD_DIR/backend-events.jsonl, one JSON object a line.
"""
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
JOIN_RESPONSE = json.dumps({"type": "join_response", "source": {"type": "", "id": None},
                            "target": {"type": "", "id": None},
                            "payload": {"turn_user": None, "turn_pass": "stand-in"}})


def wrapper(path, script, env):
    exports = "".join(f"export {k}='{v}'\n" for k, v in env.items())
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n{exports}exec {sys.executable} {script} \"$@\"\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def wait_ready(peer, workdir, what, tries):
    """The peer's ready.json once written; exits when the peer ends first."""
    ready = os.path.join(workdir, "ready.json")
    for _ in range(tries):
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            return json.load(open(ready))
        if peer.poll() is not None:
            sys.exit(f"{what} ended early")
        time.sleep(0.05)
    sys.exit(f"{what} did not get ready")


def record_events(control, path):
    """The backend's events, a line each, flushed at once so that a watcher sees them."""
    with open(path, "wb", buffering=0) as out:
        for line in control.makefile("rb"):
            out.write(line)


def main():
    world = os.path.abspath(sys.argv[1])
    res = os.path.join(world, "resources")
    os.makedirs(res, exist_ok=True)
    backend_dir = os.path.join(world, "backend")
    os.makedirs(backend_dir, exist_ok=True)
    backend = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_backend", "main.py"),
                                "--workdir", backend_dir], start_new_session=True)
    # The enrolment service and the backend's host API for the front end; the
    # front end of this run was built with this origin (scripts/run).
    enrol_dir = os.path.join(world, "enrolment")
    os.makedirs(enrol_dir, exist_ok=True)
    enrolment = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_enrolment", "main.py"),
                                  "--workdir", enrol_dir, "--port", os.environ.get("QUILLORY_RUN_ENROLMENT_PORT", "8443"),
                                  "--san", "IP:127.0.0.1", "--auto-approve-after", "10"], start_new_session=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    try:
        info = wait_ready(backend, backend_dir, "the fake backend", 400)
        wait_ready(enrolment, enrol_dir, "the enrolment stand-in", 1200)
        control = socket.create_connection(("127.0.0.1", info["control_port"]))
        control.sendall((json.dumps({"id": 1, "cmd": "on_join", "text": JOIN_RESPONSE}) + "\n").encode())
        threading.Thread(target=record_events, args=(control, os.path.join(world, "backend-events.jsonl")),
                         daemon=True).start()

        peer_env = {k: os.environ[k] for k in ("PEER_PYTHON", "PEERS_DIR", "PEERS_BUILD_DIR") if k in os.environ}
        executor_env = dict(peer_env, FAKE_EXECUTOR_SERVE="1",
                            FAKE_EXECUTOR_STATE_DIR=os.path.join(world, "executor-state"))
        wrapper(os.path.join(res, "executor.exe"), os.path.join(PEERS, "fake_executor", "main.py"), executor_env)
        wrapper(os.path.join(res, "TarnWick.exe"), os.path.join(PEERS, "fake_session", "main.py"), peer_env)
        with open(os.path.join(res, "config.yaml"), "w") as f:
            f.write(f"endpoint: wss://127.0.0.1:{info['ws_port']}\n"
                    f"http_endpoint: https://127.0.0.1:{info['http_port']}\n"
                    f"session_bin_path: {os.path.join(res, 'TarnWick.exe')}\n"
                    "verify_client: false\n")
        with open(os.path.join(world, "env.tmp"), "w") as f:
            f.write(f"QUILLORY_RESOURCE_DIR={res}\nQUILLORY_EXTRA_CA_FILE={info['ca_file']}\n"
                    f"QUILLORY_LOG_DIR={os.path.join(world, 'logs')}\n"
                    f"QUILLORY_WEBVIEW_TRUSTED_CERT={os.path.join(enrol_dir, 'server.pem')}\n")
        os.rename(os.path.join(world, "env.tmp"), os.path.join(world, "env"))
        while not stop and backend.poll() is None and enrolment.poll() is None:
            time.sleep(0.2)
    finally:
        for peer in (backend, enrolment):
            try:
                os.killpg(peer.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            peer.wait()


if __name__ == "__main__":
    main()
