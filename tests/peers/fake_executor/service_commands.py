"""The fake executor's service command lines.

    install --pipe-path P --name N   registers service N (serving pipe P) and starts it
    start --name N                   starts an installed service
    stop --name N                    stops an installed service
    uninstall --name N               removes service N (nothing to do when absent)
    status --name N                  prints "Running" or "Stopped"; nothing when absent

The services live in "services.json" in a state folder: the folder named by
FAKE_EXECUTOR_STATE_DIR, by default ".fake_executor_state" in the current
working folder. Each service is {"state": "Running"|"Stopped", "pipe": P,
"pid": the serving process or null, "token": the identifier in that process's
environment}. Stop and uninstall end only a process that carries the token,
so a recycled pid (another run's executor among them) is never signalled.

Environment switches for tests:
    FAKE_EXECUTOR_SERVE=1         a Running service really serves: install and
                                  start launch "main.py serve --pipe-path P" in
                                  the background (detached) and return once it
                                  accepts connections; stop and uninstall end it.
    FAKE_EXECUTOR_FAIL=<command>  that command prints an error and exits with 3
                                  without changing anything.
    FAKE_EXECUTOR_LOG=<file>      every command line is appended to that file,
                                  one JSON array a line.

Exit codes: 0 done, 1 the command does not fit the service's state (start,
stop of a service that is not installed; install of one that is), 2 a bad
command line, 3 a forced failure.
"""

import argparse
import contextlib
import fcntl
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_TOKEN_VAR = "FAKE_EXECUTOR_SERVICE_TOKEN"


def _state_dir() -> str:
    return os.environ.get("FAKE_EXECUTOR_STATE_DIR") or os.path.join(os.getcwd(), ".fake_executor_state")


@contextlib.contextmanager
def _services():
    """Yields the services table under an exclusive lock and saves it after."""
    folder = _state_dir()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "services.json")
    with open(os.path.join(folder, "services.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path, encoding="utf-8") as f:
                table = json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            table = {}
        yield table
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(table, f)
        os.replace(tmp, path)


def _serving() -> bool:
    return os.environ.get("FAKE_EXECUTOR_SERVE") == "1"


def _launch(service: dict) -> None:
    """Starts the serving process (when serving) and records its pid and the
    token it carries in its environment."""
    service["pid"] = service["token"] = None
    if not _serving():
        return
    token = secrets.token_hex(16)
    proc = subprocess.Popen(
        [sys.executable, os.path.join(_HERE, "main.py"), "serve", "--pipe-path", service["pipe"], "--detached"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, **{_TOKEN_VAR: token}), start_new_session=True)
    service["pid"], service["token"] = proc.pid, token
    _wait_serving(proc, service["pipe"])


def _wait_serving(proc, pipe: str, limit: float = 60) -> None:
    """Returns once the new server accepts connections on its pipe (or has
    ended, or `limit` seconds passed): a service start returns with the
    service running, and the program's compatibility check, which tries the
    pipe three times 3 s apart, must not meet a server still starting up on
    a busy machine."""
    if os.path.dirname(_HERE) not in sys.path:
        sys.path.insert(0, os.path.dirname(_HERE))  # tests/peers, for common.pipes
    from common import pipes
    path = pipes.socket_path(pipe)
    deadline = time.monotonic() + limit
    while proc.poll() is None and time.monotonic() < deadline:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(path)
                return
            except OSError:
                pass
        time.sleep(0.02)


def _end(service: dict) -> None:
    """Stops the serving process and waits (bounded) until it has gone, as a
    service stop does: a start right after must not meet the old server."""
    pid, token = service.get("pid"), service.get("token")
    service["pid"] = service["token"] = None
    if pid and token and _is_our_server(pid, token):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while _is_our_server(pid, token) and time.monotonic() < deadline:
            time.sleep(0.01)
        # Forgotten from here on: one still running would be left behind.
        if _is_our_server(pid, token):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGKILL)


def _is_our_server(pid: int, token: str) -> bool:
    """Guards against a recycled pid: only the "main.py serve" this service
    started (its token in its environment) gets the signal."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")
    except OSError:
        return False
    return (b"serve" in args and any(a.endswith(b"main.py") for a in args)
            and f"{_TOKEN_VAR}={token}".encode() in environ)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="executor.exe")
    sub = p.add_subparsers(dest="command", required=True)
    install = sub.add_parser("install")
    install.add_argument("--pipe-path", required=True)
    install.add_argument("--name", required=True)
    for name in ("start", "stop", "uninstall", "status"):
        sub.add_parser(name).add_argument("--name", required=True)
    return p


def main(argv: list[str]) -> int:
    log = os.environ.get("FAKE_EXECUTOR_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(argv) + "\n")
    try:
        args = _parser().parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    if os.environ.get("FAKE_EXECUTOR_FAIL") == args.command:
        print(f"{args.command} failed (forced)", file=sys.stderr)
        return 3

    with _services() as table:
        service = table.get(args.name)
        if args.command == "status":
            if service:
                print(service["state"])
            return 0
        if args.command == "install":
            if service:
                print(f"service {args.name} already installed", file=sys.stderr)
                return 1
            service = table[args.name] = {"state": "Running", "pipe": args.pipe_path}
            _launch(service)
            return 0
        if args.command == "uninstall":
            if service:
                _end(service)
                del table[args.name]
            return 0
        if not service:
            print(f"service {args.name} not installed", file=sys.stderr)
            return 1
        if args.command == "start":
            if service["state"] != "Running":
                service["state"] = "Running"
                _launch(service)
            return 0
        # stop
        _end(service)
        service["state"] = "Stopped"
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
