"""The fake executor (stand-in for executor.exe).

    main.py serve --pipe-path NAME [--state-dir DIR] [--max-calls N] [--detached]
        serves executor.Executor on the Unix socket that the pipe name NAME
        maps to (tests/peers/common/pipes.py). StartService really starts request.program
        with request.args (no shell), answers Running once it runs, then
        Exited with its exit code (128 + N when killed by signal N), or Failed
        with the error's text when it cannot be started. A cancelled call
        kills the program. With a state folder (--state-dir, else
        $FAKE_EXECUTOR_STATE_DIR) every request is appended to
        DIR/requests.jsonl as {"program", "args", "mode", "param", "flag"}
        (flag null when absent).
        At most N calls (default 32) run at once; a started program holds its
        call until it ends. Prints "READY <socket path>" once it listens.
        It ends with its parent (a test that dies takes it along) unless
        --detached (a service started by the service command lines), and the
        programs it starts end with it.
    main.py install|start|stop|uninstall|status ...
        the service command lines (service_commands.py).

Environment switches for tests:
    FAKE_EXECUTOR_RAW_RESPONSES=<hex>,<hex>,...  StartService starts nothing
        and sends these bytes as its response messages, then ends with OK.
    FAKE_EXECUTOR_SCRIPT_FILE=<path>  StartService starts nothing and plays
        the JSON list in that file (read at each call), step by step:
          {"state": S, "exit_code": C, "error": T}  one response (fields
              optional; "error" null or absent leaves the field unset);
          {"wait_file": PATH}  holds the stream open until PATH exists (or
              the call is cancelled);
          {"abort": CODE_NAME, "message": TEXT}  ends the call with that
              status (e.g. "UNAVAILABLE").
        After the last step the call ends with OK. A request is recorded
        before the script plays.

Generated protobuf code comes from $PEERS_BUILD_DIR/fake_executor.
"""
import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
from concurrent import futures

_HERE = os.path.dirname(os.path.abspath(__file__))
_SERVICE_COMMANDS = ("install", "start", "stop", "uninstall", "status")
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """The kernel sends SIGKILL to this process when its parent ends. Runs in
    the started child before exec too, so it may only make the system call."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _import_protos():
    build = os.environ.get("PEERS_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.join(build, "fake_executor"))
    import executor_pb2  # noqa: E402 (generated at build time)
    return executor_pb2


class Executor:
    def __init__(self, pb, state_dir):
        self.pb = pb
        self.state_dir = state_dir
        self.lock = threading.Lock()

    def _record(self, req):
        if not self.state_dir:
            return
        line = json.dumps({"program": req.program, "args": list(req.args), "mode": req.mode,
                           "param": req.param, "flag": req.flag if req.HasField("flag") else None})
        with self.lock:
            os.makedirs(self.state_dir, exist_ok=True)
            with open(os.path.join(self.state_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def _response(self, **fields):
        return self.pb.StartServiceResponse(**fields).SerializeToString()

    def _play(self, steps, context):
        import grpc
        import time
        for step in steps:
            if "wait_file" in step:
                while context.is_active() and not os.path.exists(step["wait_file"]):
                    time.sleep(0.01)
                if not context.is_active():
                    return
            elif "abort" in step:
                context.abort(getattr(grpc.StatusCode, step["abort"]), step.get("message", ""))
            else:
                fields = {"state": step.get("state", 0), "exit_code": step.get("exit_code", 0)}
                if step.get("error") is not None:
                    fields["error"] = step["error"]
                yield self._response(**fields)

    def start_service(self, req, context):
        self._record(req)
        script = os.environ.get("FAKE_EXECUTOR_SCRIPT_FILE")
        if script:
            with open(script, encoding="utf-8") as f:
                steps = json.load(f)
            yield from self._play(steps, context)
            return
        raw = os.environ.get("FAKE_EXECUTOR_RAW_RESPONSES")
        if raw is not None:
            for item in raw.split(","):
                yield bytes.fromhex(item)
            return
        try:
            # The program stays in our process group (a test ends the group)
            # and dies with us when we are killed alone.
            proc = subprocess.Popen([req.program] + list(req.args), stdin=subprocess.DEVNULL,
                                    preexec_fn=_die_with_parent)
        except OSError as e:
            yield self._response(state=self.pb.Failed, error=str(e))
            return

        def kill_if_running():
            if proc.poll() is None:
                proc.kill()
            # Reaped here: the handler may never resume to wait for it, and a
            # zombie still answers kill(pid, 0) as if it ran.
            proc.wait()

        # Runs when the call ends for any reason, a client's cancel included.
        context.add_callback(kill_if_running)
        yield self._response(state=self.pb.Running)
        code = proc.wait()
        if code < 0:
            code = 128 - code
        if context.is_active():
            yield self._response(state=self.pb.Exited, exit_code=code)


def serve(argv):
    import grpc
    from common import pipes

    parser = argparse.ArgumentParser(prog="main.py serve")
    parser.add_argument("--pipe-path", required=True)
    parser.add_argument("--state-dir", default=os.environ.get("FAKE_EXECUTOR_STATE_DIR"))
    parser.add_argument("--max-calls", type=int, default=32)
    parser.add_argument("--detached", action="store_true")
    args = parser.parse_args(argv)
    if not args.detached:
        parent = os.getppid()
        _die_with_parent()
        if os.getppid() != parent:  # the parent ended before the request took
            return 1

    pb = _import_protos()
    executor = Executor(pb, args.state_dir)
    handler = grpc.method_handlers_generic_handler("executor.Executor", {
        "StartService": grpc.unary_stream_rpc_method_handler(
            executor.start_service, request_deserializer=pb.StartServiceRequest.FromString,
            response_serializer=None),
    })
    root = pipes.root_dir()
    pipes.ensure_root(root)
    path = pipes.socket_path_in(root, args.pipe_path)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=args.max_calls), handlers=[handler])
    if server.add_insecure_port(pipes.grpc_target(path)) == 0:
        print("cannot listen on " + path, file=sys.stderr)
        return 1
    server.start()
    # A restarted service binds the same path (replacing our socket file):
    # only our own file is removed when we stop.
    ours = os.stat(path).st_ino
    print("READY " + path, flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # A detached service outlives its parent by design; it still ends with the
    # test process that owns the run (one that dies before its teardown, for
    # example halted by a sanitizer, would otherwise leave it behind for good).
    owner = int(os.environ.get("FAKE_EXECUTOR_OWNER_PID", "0") or 0) if args.detached else 0
    while not stop.wait(1.0 if owner else None):
        try:
            os.kill(owner, 0)
        except ProcessLookupError:
            break
        except PermissionError:
            pass
    server.stop(grace=None)
    try:
        if os.stat(path).st_ino == ours:
            os.unlink(path)
    except FileNotFoundError:
        pass
    return 0


def main(argv):
    sys.path.insert(0, _HERE)
    sys.path.insert(0, os.path.dirname(_HERE))  # tests/peers, for common.pipes
    if len(argv) > 1 and argv[1] in _SERVICE_COMMANDS:
        import service_commands
        return service_commands.main(argv[1:])
    if len(argv) > 1 and argv[1] == "serve":
        return serve(argv[2:])
    print("usage: main.py serve --pipe-path NAME [--state-dir DIR] | "
          "install|start|stop|uninstall|status ...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
