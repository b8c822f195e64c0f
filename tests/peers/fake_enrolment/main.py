"""Stand-in for the device-enrolment service, and for the backend's host API
token check, over HTTPS on 127.0.0.1 with a throw-away CA made at start.

Usage: main.py --workdir DIR [--port N] [--san SAN ...] [--auto-approve-after S]
               [--approval-window S] [--poll-after S]
  Writes DIR/ready.json once listening:
    {"port", "control_port", "ca_file", "ca_spki_sha256"}
  (ca_spki_sha256: base64 SHA-256 of the CA's SubjectPublicKeyInfo.)

Service (JSON, CORS for quillory://localhost and http://127.0.0.1:*):
  POST /api/host/register              {workspace_slug, name}
  POST /api/host/registration/status   {id, poll_token}
  GET  /api/host/device                Bearer <quillory_host_token>
  GET  /api/host                       Bearer <host_token>  (backend token check)
  GET  /api/host/update?package_id=ID  (backend update check; 404 until set)

Control (plain HTTP on 127.0.0.1:control_port, POST /control with one JSON
command, answered with the state; GET /state gives the state):
  {"cmd": "approve" | "reject" | "expire" | "deliver", "id"?: ...}  (default: newest)
  {"cmd": "script", "path": "register"|"status"|"device"|"auth", "replies": [502, 429, "drop", ...]}
      replies answered before the normal handling, one per request:
      a status code (empty JSON body) or "drop" (connection closed unanswered)
  {"cmd": "auth", "mode": "normal" | <status> | "drop"}   lasting answer of GET /api/host
  {"cmd": "delay", "path": ..., "seconds": S}
  {"cmd": "seed", "host_token": ..., "quillory_host_token": ...}   an enrolled device
  {"cmd": "retire"}                                                 devices report upstream_missing
  {"cmd": "update", "version": ..., "url": ...}                     answer of the update check
Requests seen are listed in the state as {method, path, origin, authorization, body}.

Written against the requests only; it shares no code with the front end.
"""
import argparse
import ctypes
import datetime
import json
import os
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/peers
from common import tls  # noqa: E402

ALLOWED_ORIGIN_PREFIX = "http://127.0.0.1:"
APP_ORIGIN = "quillory://localhost"


def die_with_parent():
    """The stand-in ends when the test that started it ends, also on a crash."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        if os.getppid() == 1:
            sys.exit(0)
    except OSError:
        pass


def make_certs(workdir, sans):
    ctx, ca_file = tls.make_certs(workdir, ",".join(sans), ca_name="Quillory Enrolment Test CA",
                                  server_name="fake-enrolment")
    return ctx, ca_file, tls.spki_hash(ca_file)


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


class World:
    """Registrations, devices and scripted answers; every access under one lock."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.registrations = {}  # id -> dict
        self.order = []
        self.devices = {}  # quillory_host_token -> device dict
        self.host_tokens = {}  # host_token -> device id
        self.scripts = {"register": [], "status": [], "device": [], "auth": [], "update": []}
        self.update = None
        self.auth_mode = "normal"
        self.delays = {}
        self.retired = False
        self.requests = []

    def state(self):
        return {
            "registrations": [self.registrations[i] for i in self.order],
            "auth_mode": self.auth_mode,
            "requests": self.requests,
        }

    def pick(self, rid):
        rid = rid or (self.order[-1] if self.order else None)
        if rid not in self.registrations:
            raise KeyError(f"no registration {rid}")
        return self.registrations[rid]

    def new_device(self, name, slug):
        dev_id = "dev-" + secrets.token_hex(4)
        quillory = "qht-" + secrets.token_urlsafe(12)
        host = "ht-" + secrets.token_urlsafe(12)
        self.devices[quillory] = {
            "id": dev_id, "name": name, "created_at": iso(time.time()),
            "vl_device_id": "vl-" + secrets.token_hex(8), "is_connected": False,
            "upstream_missing": False, "workspace": {"name": slug.replace("-", " ").title(), "slug": slug},
        }
        self.host_tokens[host] = dev_id
        return host, quillory

    def command(self, c):
        cmd = c.get("cmd")
        if cmd in ("approve", "reject", "expire", "deliver"):
            reg = self.pick(c.get("id"))
            reg["state"] = {"approve": "approved", "reject": "rejected",
                            "expire": "expired", "deliver": "approved"}[cmd]
        elif cmd == "script":
            self.scripts[c["path"]].extend(c["replies"])
        elif cmd == "auth":
            self.auth_mode = c["mode"]
        elif cmd == "delay":
            self.delays[c["path"]] = float(c["seconds"])
        elif cmd == "seed":
            dev_id = "dev-seed"
            self.devices[c["quillory_host_token"]] = {
                "id": dev_id, "name": c.get("name", "Seeded PC"), "created_at": iso(time.time()),
                "vl_device_id": "vl-seed", "is_connected": True, "upstream_missing": False,
                "workspace": {"name": "Seeded", "slug": "seeded"},
            }
            self.host_tokens[c["host_token"]] = dev_id
        elif cmd == "retire":
            self.retired = True
        elif cmd == "update":
            self.update = {"version": c["version"], "url": c["url"]}
        else:
            raise KeyError(f"unknown command {cmd}")

    def auto_approve(self):
        after = self.args.auto_approve_after
        if after is None:
            return
        now = time.time()
        for reg in self.registrations.values():
            if reg["state"] == "pending" and now - reg["created"] >= after:
                reg["state"] = "approved"


class Handler(BaseHTTPRequestHandler):
    world: World = None
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing ----
    def cors(self):
        origin = self.headers.get("Origin", "")
        if origin == APP_ORIGIN or origin.startswith(ALLOWED_ORIGIN_PREFIX):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")

    def reply(self, status, body=None):
        data = json.dumps(body if body is not None else {}).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return None

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else None

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    ROUTES = {
        ("POST", "/api/host/register"): "register",
        ("POST", "/api/host/registration/status"): "status",
        ("GET", "/api/host/device"): "device",
        ("GET", "/api/host"): "auth",
        ("GET", "/api/host/update"): "update",
    }

    def route(self, method):
        path = self.path.split("?")[0]
        body = self.body() if method == "POST" else None
        name = self.ROUTES.get((method, path))
        w = self.world
        with w.lock:
            w.requests.append({"method": method, "path": path, "origin": self.headers.get("Origin"),
                               "authorization": self.headers.get("Authorization"), "body": body})
            delay = w.delays.get(name, 0.0)
            scripted = w.scripts[name].pop(0) if name and w.scripts[name] else None
        if delay:
            time.sleep(delay)
        if name is None:
            return self.reply(404, {"error": "not found"})
        if scripted == "drop":
            return self.drop()
        if scripted is not None:
            return self.reply(int(scripted), {"error": "scripted"})
        with w.lock:
            status, out = getattr(self, "on_" + name)(w, body)
        if status == "drop":
            return self.drop()
        self.reply(status, out)

    # ---- the service ----
    def on_register(self, w, body):
        if not isinstance(body, dict) or not body.get("workspace_slug") or not isinstance(body.get("name"), str):
            return 422, {"error": "workspace_slug and name are required"}
        rid = "reg-" + secrets.token_hex(6)
        now = time.time()
        code = "".join(secrets.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(8))
        reg = {"id": rid, "poll_token": secrets.token_urlsafe(16), "code": code,
               "workspace_slug": body["workspace_slug"], "name": body["name"],
               "created": now, "expires": now + w.args.approval_window, "state": "pending",
               "delivered": False}
        w.registrations[rid] = reg
        w.order.append(rid)
        return 200, {"id": rid, "poll_token": reg["poll_token"], "code": code,
                     "expires_at": iso(reg["expires"]), "poll_after_seconds": w.args.poll_after}

    def on_status(self, w, body):
        if not isinstance(body, dict):
            return 400, {"error": "bad body"}
        reg = w.registrations.get(body.get("id"))
        if reg is None:
            return 404, {"error": "unknown registration"}
        if reg["poll_token"] != body.get("poll_token"):
            return 401, {"error": "bad poll token"}
        w.auto_approve()
        if reg["state"] == "pending" and time.time() > reg["expires"]:
            reg["state"] = "expired"
        out = {"status": reg["state"], "poll_after_seconds": w.args.poll_after}
        if reg["state"] == "approved":
            out["status"] = "delivered"
            if not reg["delivered"]:
                # The host credential is issued once; later polls only see "delivered".
                reg["delivered"] = True
                reg["host_token"], reg["quillory_host_token"] = w.new_device(reg["name"], reg["workspace_slug"])
                out["host_token"] = reg["host_token"]
                out["quillory_host_token"] = reg["quillory_host_token"]
        return 200, out

    def on_device(self, w, _body):
        dev = w.devices.get(self.bearer())
        if dev is None:
            return 401, {"error": "unknown device"}
        d = {k: v for k, v in dev.items() if k != "workspace"}
        if w.retired:
            d["upstream_missing"] = True
        return 200, {"device": d, "workspace": dev["workspace"]}

    def on_update(self, w, _body):
        if w.update is None:
            return 404, {"error": "no release"}
        return 200, dict(w.update)

    def on_auth(self, w, _body):
        if w.auth_mode == "drop":
            return "drop", None
        if w.auth_mode != "normal":
            return int(w.auth_mode), {"error": "scripted"}
        dev_id = w.host_tokens.get(self.bearer())
        if dev_id is None:
            return 401, {"error": "unknown token"}
        name = next((d["name"] for d in w.devices.values() if d["id"] == dev_id), "PC")
        return 200, {"user": {"id": "user-1", "name": "Test Admin"}, "device": {"id": dev_id, "name": name}}


class ControlHandler(BaseHTTPRequestHandler):
    world: World = None
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with self.world.lock:
            self.answer(200, self.world.state())

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            cmd = json.loads(self.rfile.read(n))
            with self.world.lock:
                self.world.command(cmd)
                self.answer(200, self.world.state())
        except (KeyError, ValueError, TypeError) as e:
            self.answer(400, {"error": str(e)})


def main():
    die_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--san", action="append",
                    default=None, help="subjectAltName entries (default: IP:127.0.0.1, DNS:localhost)")
    ap.add_argument("--auto-approve-after", type=float, default=None,
                    help="approve every registration this many seconds after it was made")
    ap.add_argument("--approval-window", type=float, default=15 * 60)
    ap.add_argument("--poll-after", type=float, default=1)
    args = ap.parse_args()
    sans = args.san or ["IP:127.0.0.1", "DNS:localhost"]

    ctx, ca_file, spki = make_certs(args.workdir, sans)
    world = World(args)
    Handler.world = world
    ControlHandler.world = world
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True

    ready = {"port": server.server_address[1], "control_port": control.server_address[1],
             "ca_file": ca_file, "ca_spki_sha256": spki}
    tmp = os.path.join(args.workdir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, os.path.join(args.workdir, "ready.json"))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Thread(target=control.serve_forever, daemon=True).start()
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
