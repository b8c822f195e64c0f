"""Fake streaming backend for tests: WebSocket (path /api/host/ws) and HTTP
POST /api/host/active_sessions on 127.0.0.1, over TLS with a throw-away CA
made at start, scriptable over a line-based control connection.

Usage: main.py --workdir DIR [--no-tls] [--san SAN]
  Writes DIR/ready.json once listening: {"ws_port", "http_port",
  "silent_port", "control_port", "ca_file"}. silent_port accepts TCP
  connections and never answers.

Control: one JSON object per line from the test; each command is answered
with {"event": "ack", "id": <id>} once done. Events (what the host did) are
sent on the same connection as they happen:
  ws_open {path, authorization, headers}, ws_text {text}, ws_binary {len},
  ws_closed {code}, http_request {method, path, authorization, body}.
Commands: send {text}, send_binary {len}, ping, close, drop, drop_mid_frame,
  freeze, thaw,
  open_delay {seconds}, reject_open {status}, on_join {text} (text null:
  join requests go unanswered),
  active_sessions {status, body, header_delay, body_delay}, redirect {location}.

Independent of the host's own code: messages are plain text here.
"""
import argparse
import asyncio
import http
import json
import os
import ssl
import subprocess
import sys

import websockets
import websockets.exceptions

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/peers
from common.tls import make_certs  # noqa: E402

WS_PATH = "/api/host/ws"
HTTP_PATH = "/api/host/active_sessions"


class Backend:
    def __init__(self):
        self.control = None  # the control connection's writer
        self.conns = set()
        self.open_delay = 0.0
        self.reject_status = None
        self.join_reply = None
        self.http = {"status": 200, "body": '{"count":0,"data":[]}',
                     "header_delay": 0.0, "body_delay": 0.0, "location": None}

    def emit(self, event, **fields):
        if self.control is not None:
            self.control.write((json.dumps({"event": event, **fields}) + "\n").encode())

    # ---- WebSocket ----
    async def process_request(self, path, headers):
        if self.open_delay:
            await asyncio.sleep(self.open_delay)
        if path != WS_PATH:
            return self.plain_reply(404, b"not found\n")
        if self.reject_status:
            return self.plain_reply(self.reject_status, b"refused\n")
        return None

    @staticmethod
    def plain_reply(status, body):
        return (http.HTTPStatus(status), [("Content-Length", str(len(body))), ("Connection", "close")], body)

    async def ws_handler(self, ws, path=None):
        self.conns.add(ws)
        self.emit("ws_open", path=ws.path, authorization=ws.request_headers.get("Authorization"),
                  headers={k: v for k, v in ws.request_headers.raw_items()})
        try:
            async for frame in ws:
                if isinstance(frame, str):
                    self.emit("ws_text", text=frame)
                    if self.join_reply is not None and '"join_request"' in frame:
                        await ws.send(self.join_reply)
                else:
                    self.emit("ws_binary", len=len(frame))
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.conns.discard(ws)
            self.emit("ws_closed", code=ws.close_code)

    # ---- HTTP ----
    async def http_handler(self, reader, writer):
        try:
            request_line = (await reader.readline()).decode("latin-1").strip()
            if not request_line:
                return  # a client that gave up after the TLS handshake
            headers = {}
            while True:
                line = (await reader.readline()).decode("latin-1")
                if line in ("\r\n", "\n", ""):
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            body = await reader.readexactly(int(headers.get("content-length", "0")))
            method, path, _ = (request_line.split(" ") + ["", "", ""])[:3]
            self.emit("http_request", method=method, path=path,
                      authorization=headers.get("authorization"), body=body.decode("latin-1"))
            cfg = dict(self.http)
            if path != HTTP_PATH or method != "POST":
                status, payload, extra = 404, b"not found\n", ""
            elif cfg["location"]:
                status, payload, extra = 302, b"", f"Location: {cfg['location']}\r\n"
            else:
                status, payload, extra = cfg["status"], cfg["body"].encode(), ""
            await asyncio.sleep(cfg["header_delay"])
            writer.write((f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(payload)}\r\n{extra}Connection: close\r\n\r\n").encode())
            await writer.drain()
            await asyncio.sleep(cfg["body_delay"])
            writer.write(payload)
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def silent_handler(self, reader, writer):
        await reader.read()  # hold the connection until the peer goes
        writer.close()

    # ---- control ----
    @staticmethod
    async def send_quietly(ws, data):
        """A connection the host is closing may go at any moment: the others still get it."""
        try:
            await ws.send(data)
        except websockets.exceptions.ConnectionClosed:
            pass

    async def command(self, cmd):
        kind = cmd.get("cmd")
        conns = list(self.conns)
        if kind == "send":
            for ws in conns:
                await self.send_quietly(ws, cmd["text"])
        elif kind == "send_binary":
            for ws in conns:
                await self.send_quietly(ws, b"\x00" * cmd["len"])
        elif kind == "ping":
            for ws in conns:
                await ws.ping()
        elif kind == "close":
            for ws in conns:
                await ws.close()
        elif kind == "drop":
            for ws in conns:
                ws.transport.abort()
        elif kind == "drop_mid_frame":
            # A text frame that announces 1000 bytes, 10 of them sent, then
            # the TCP connection is aborted: the host is reset mid-frame.
            for ws in conns:
                ws.transport.write(b"\x81\x7e\x03\xe8" + b"{" * 10)
                ws.transport.abort()
        elif kind == "freeze":
            for ws in conns:
                ws.transport.pause_reading()
        elif kind == "thaw":
            for ws in conns:
                ws.transport.resume_reading()
        elif kind == "open_delay":
            self.open_delay = float(cmd["seconds"])
        elif kind == "reject_open":
            self.reject_status = cmd.get("status")
        elif kind == "on_join":
            self.join_reply = cmd.get("text")
        elif kind == "active_sessions":
            self.http.update(status=cmd.get("status", 200), body=cmd.get("body", ""),
                             header_delay=cmd.get("header_delay", 0.0),
                             body_delay=cmd.get("body_delay", 0.0), location=None)
        elif kind == "redirect":
            self.http["location"] = cmd["location"]
        else:
            print(f"fake_backend: unknown command {kind}", file=sys.stderr)

    async def control_handler(self, reader, writer):
        self.control = writer
        while line := await reader.readline():
            cmd = json.loads(line)
            await self.command(cmd)
            self.emit("ack", id=cmd.get("id"))
        # The test is gone: so are we.
        asyncio.get_running_loop().stop()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--no-tls", action="store_true")
    ap.add_argument("--san", default="IP:127.0.0.1")
    args = ap.parse_args()

    ctx, ca_file = (None, "") if args.no_tls else make_certs(args.workdir, args.san)
    b = Backend()
    ws_server = await websockets.serve(b.ws_handler, "127.0.0.1", 0, ssl=ctx,
                                       process_request=b.process_request,
                                       ping_interval=None, compression=None)
    http_server = await asyncio.start_server(b.http_handler, "127.0.0.1", 0, ssl=ctx)
    silent = await asyncio.start_server(b.silent_handler, "127.0.0.1", 0)
    control = await asyncio.start_server(b.control_handler, "127.0.0.1", 0)
    port = lambda s: s.sockets[0].getsockname()[1]
    ready = {"ws_port": port(ws_server), "http_port": port(http_server),
             "silent_port": port(silent), "control_port": port(control), "ca_file": ca_file}
    tmp = os.path.join(args.workdir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ready, f)
    os.rename(tmp, os.path.join(args.workdir, "ready.json"))
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except RuntimeError:
        pass  # loop stopped by the control handler
