"""Stand-in for the session program.

    main.py verify                       -> exits 0
    main.py session --pipe_path NAME --session ID [extras...]

Connects to the session socket of NAME, calls SessionServiceConnect, sends
`init` with ID and reports one state (conn 2, video 1, audio 1 unless told
otherwise), then follows commands. Written against host.proto only (Python
code generated from it at build time), not against the host's own codec.

Control (both optional):
  FAKE_SESSION_COMMANDS  a file of JSON commands, one a line, read as it grows:
     {"op": "state", "conn": 2, "video": 1, "audio": 1}
     {"op": "client", "id": "c1", "first_name": "A", "last_name": "B",
      "session_id": "<defaults to ID>", "email": "...", "user_agent": "...",
      "wait": true}                        (waits for the host's answer unless
                                            "wait" is false: a burst of clients)
     {"op": "client_state", "id": "c1", "conn_state": 1, "num_gamepads": 2}
     {"op": "client_close", "id": "c1"}     close that client's request stream
     {"op": "close"}                        close the session's request stream
     {"op": "exit", "code": 0}
  FAKE_SESSION_EVENTS    a file to which events are appended, one JSON a line:
     {"event": "started", "args": [...], "pid": N}
     {"event": "asking", "client": id}      the client's call is being opened
     {"event": "init", "token": T, "endpoint": E}
     {"event": "session_end", "code": C, "details": D}
     {"event": "approval", "client": id, "approved": b, "message": m,
      "sent_ns": S, "received_ns": R}       S: when the ClientConnectionInfo was
                                            handed to gRPC, R: when the answer
                                            came (time.monotonic_ns())
     {"event": "disconnect_reason", "client": id, "reason": r}
     {"event": "client_end", "client": id, "code": C, "details": D}
  FAKE_SESSION_INIT_ID   session id to send in `init` instead of ID.
  FAKE_SESSION_NO_STATE  when set, no initial state report.
  FAKE_SESSION_HOLD_INIT when set, the session stream is not opened until the
                         command {"op": "connect"} arrives.
  FAKE_SESSION_POLL_S    seconds between reads of a command file that has not
                         grown (default 0.02).

The program never outlives its host for long: once its parent has ended or
the session socket it reached is gone, it exits as soon as its session stream
has ended, and at the latest after FAKE_SESSION_GRACE_S seconds (default 3),
so that the ends it sees after its starter died stay observable.
"""
import json
import os
import queue
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # tests/peers, for common.pipes
for d in (os.environ.get("FAKE_SESSION_PROTO_DIR"),
          os.path.join(os.environ.get("PEERS_BUILD_DIR", ""), "fake_session")):
    if d and os.path.isdir(d):
        sys.path.insert(0, d)

from common import pipes  # noqa: E402

_lock = threading.Lock()
_END = object()
_PARENT = os.getppid()


def leave(code):
    """Ends the process at once, never in the middle of writing an event."""
    sys.stdout.flush()
    with _lock:
        os._exit(code)


def emit(event, **fields):
    path = os.environ.get("FAKE_SESSION_EVENTS")
    fields["event"] = event
    line = json.dumps(fields)
    with _lock:
        if path:
            with open(path, "a") as f:
                f.write(line + "\n")
        else:
            print(line, flush=True)


def stream_of(q, on_send=None):
    while True:
        item = q.get()
        if item is _END:
            return
        if on_send:
            on_send()
        yield item


def status_of(err):
    return int(err.code().value[0]), err.details() or ""


class Session:
    def __init__(self, pb, stub, session_id):
        self.pb, self.stub, self.session_id = pb, stub, session_id
        self.requests = queue.Queue()
        self.clients = {}
        self.done = threading.Event()
        self.connected = False
        self.readers = []

    def connect(self):
        self.connected = True
        init_id = os.environ.get("FAKE_SESSION_INIT_ID", self.session_id)
        self.requests.put(self.pb.SessionRequest(init=self.pb.SessionInitRequest(session_id=init_id)))
        threading.Thread(target=self._read_session, daemon=True).start()
        if not os.environ.get("FAKE_SESSION_NO_STATE"):
            self.state(dict(conn=2, video=1, audio=1))

    def _read_session(self):
        import grpc
        code, details = 0, ""
        try:
            for resp in self.stub.SessionServiceConnect(stream_of(self.requests)):
                if resp.WhichOneof("payload") == "init":
                    emit("init", token=resp.init.token, endpoint=resp.init.endpoint)
        except grpc.RpcError as e:
            code, details = status_of(e)
        emit("session_end", code=code, details=details)
        self.done.set()

    def state(self, cmd):
        self.requests.put(self.pb.SessionRequest(state=self.pb.SessionState(
            conn=cmd.get("conn", 0), video=cmd.get("video", 0), audio=cmd.get("audio", 0))))

    def client(self, cmd):
        cid = cmd["id"]
        info = self.pb.ClientConnectionInfo(id=cid, session_id=cmd.get("session_id", self.session_id))
        for key in ("first_name", "last_name", "email", "user_agent"):
            if key in cmd:
                setattr(info, key, cmd[key])
        q = queue.Queue()
        q.put(self.pb.ClientConnectionRequest(conn_info=info))
        self.clients[cid] = q
        answered = threading.Event()
        emit("asking", client=cid)
        reader = threading.Thread(target=self._read_client, args=(cid, q, answered), daemon=True)
        self.readers.append(reader)
        reader.start()
        if not cmd.get("wait", True):
            return
        while not answered.wait(0.1):
            watch.check(self)

    def _read_client(self, cid, q, answered):
        import grpc
        code, details = 0, ""
        sent = {}

        def on_send():
            sent.setdefault("ns", time.monotonic_ns())
        try:
            for resp in self.stub.ClientConnection(stream_of(q, on_send)):
                received_ns = time.monotonic_ns()
                kind = resp.WhichOneof("payload")
                if kind == "approval":
                    emit("approval", client=cid, approved=resp.approval.approved,
                         message=resp.approval.message,
                         sent_ns=sent.get("ns"), received_ns=received_ns)
                    answered.set()
                elif kind == "disconnect_reason":
                    emit("disconnect_reason", client=cid, reason=resp.disconnect_reason)
        except grpc.RpcError as e:
            code, details = status_of(e)
        emit("client_end", client=cid, code=code, details=details)
        answered.set()

    def streams_ended(self):
        """Every stream this program opened has ended (and reported its end)."""
        session_over = not self.connected or self.done.is_set()
        return session_over and not any(r.is_alive() for r in self.readers)

    def client_state(self, cmd):
        q = self.clients.get(cmd["id"])
        if q:
            q.put(self.pb.ClientConnectionRequest(state=self.pb.ClientState(
                conn_state=cmd.get("conn_state", 0), num_gamepads=cmd.get("num_gamepads", 0))))

    def client_close(self, cmd):
        q = self.clients.get(cmd["id"])
        if q:
            q.put(_END)


class Watch:
    """Notices that the host is gone: our parent ended (we were handed to
    another parent) or the session socket, once seen, was removed."""

    def __init__(self, socket_path):
        self.socket_path = socket_path
        self.socket_seen = os.path.exists(socket_path)
        self.gone_since = None
        self.grace = float(os.environ.get("FAKE_SESSION_GRACE_S", "3"))

    def host_gone(self):
        if os.getppid() != _PARENT:
            return True
        if os.path.exists(self.socket_path):
            self.socket_seen = True
            return False
        return self.socket_seen

    def check(self, session):
        """Exits once the host is gone and the session's stream has ended (or
        never started), or the grace has passed."""
        if self.gone_since is None:
            if not self.host_gone():
                return
            self.gone_since = time.monotonic()
        if session.streams_ended() or time.monotonic() - self.gone_since >= self.grace:
            leave(0)


watch = None


def commands(session):
    """Yields the commands of FAKE_SESSION_COMMANDS as the file grows."""
    path = os.environ.get("FAKE_SESSION_COMMANDS")
    if not path:
        return
    poll = float(os.environ.get("FAKE_SESSION_POLL_S", "0.02"))
    pos, pending = 0, ""
    while True:
        try:
            with open(path) as f:
                f.seek(pos)
                chunk = f.read()
                pos = f.tell()
        except FileNotFoundError:
            chunk = ""
        pending += chunk
        while "\n" in pending:
            line, pending = pending.split("\n", 1)
            if line.strip():
                yield json.loads(line)
        if not chunk:
            watch.check(session)
            time.sleep(poll)


def run_session(pipe_name, session_id):
    import grpc
    import host_pb2
    import host_pb2_grpc
    # gRPC reads the target as a URI: the path's own "%" must be escaped.
    target = pipes.grpc_target(pipes.socket_path(pipe_name))
    channel = grpc.insecure_channel(target)
    session = Session(host_pb2, host_pb2_grpc.SessionHostIPCStub(channel), session_id)
    global watch
    watch = Watch(pipes.socket_path(pipe_name))
    if not os.environ.get("FAKE_SESSION_HOLD_INIT"):
        session.connect()
    if not os.environ.get("FAKE_SESSION_COMMANDS"):
        while not session.done.wait(0.1):
            watch.check(session)
        return 0
    for cmd in commands(session):
        op = cmd.get("op")
        if op == "exit":
            return int(cmd.get("code", 0))
        if op == "connect":
            session.connect()
        elif op == "close":
            session.requests.put(_END)
        elif op in ("state", "client", "client_state", "client_close"):
            getattr(session, op)(cmd)
    return 0


def main(argv):
    emit("started", args=argv, pid=os.getpid())
    if argv[:1] == ["verify"]:
        return 0
    if len(argv) < 5 or argv[0] != "session" or argv[1] != "--pipe_path" or argv[3] != "--session":
        print("usage: main.py session --pipe_path NAME --session ID [extras...] | verify", file=sys.stderr)
        return 2
    return run_session(argv[2], argv[4])


if __name__ == "__main__":
    leave(main(sys.argv[1:]))
