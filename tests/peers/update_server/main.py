"""HTTPS file server for the update download tests, on 127.0.0.1 with a
throw-away CA (common/tls.py).

Usage: main.py --workdir DIR [--files DIR]
  Writes DIR/ready.json once listening: {"port", "ca_file"}.

Every GET is answered by its path (the last segment is the file name the
client will use and is ignored here):
  /len/N/...        N bytes (byte i = i % 251) with Content-Length, written
                    in chunks of 16 KiB
  /nolen/N/...      the same N bytes in chunked transfer encoding, no length
  /status/CODE/...  status CODE with a short body
  /redirect/K/REST  302 to /redirect/K-1/REST; K = 0 serves /REST
  /drop/N/...       declares 2N bytes, sends N, then drops the connection
  /files/NAME       the file NAME of the folder given by --files, with
                    Content-Length, in chunks of 16 KiB (404 when absent)
Anything else: 404.
"""
import argparse
import http.server
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/peers
from common.tls import make_certs  # noqa: E402

CHUNK = 16 * 1024


def body(n):
    return bytes(i % 251 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            self.answer()
        except ValueError:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def send_whole(self, data):
        """200 with a declared length, the body in chunks as a real server sends it."""
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        for i in range(0, len(data), CHUNK):
            self.wfile.write(data[i:i + CHUNK])
            self.wfile.flush()

    def answer(self):
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 2 else ""
        arg = parts[2] if len(parts) > 2 else ""
        if kind == "redirect":
            k = int(arg)
            rest = "/".join(parts[3:])
            target = "/" + rest if k == 0 else "/redirect/%d/%s" % (k - 1, rest)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "len":
            self.send_whole(body(int(arg)))
        elif kind == "nolen":
            data = body(int(arg))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), CHUNK):
                part = data[i:i + CHUNK]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "status":
            self.send_response(int(arg))
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"nope\n")
        elif kind == "files" and self.server.files and len(parts) == 3 and self.path_name_ok(arg):
            try:
                with open(os.path.join(self.server.files, arg), "rb") as f:
                    data = f.read()
            except OSError:
                data = None
            if data is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_whole(data)
        elif kind == "drop":
            n = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(body(n))
            self.wfile.flush()
            # An abrupt end: no TLS close, just the TCP reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.close()
            self.close_connection = True
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


    @staticmethod
    def path_name_ok(name):
        # Only plain names of the served folder itself.
        return name not in ("", ".", "..") and "/" not in name and "\\" not in name


def exit_with_parent():
    """Ends this peer when the test that started it is gone."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--files", help="folder served under /files/")
    args = ap.parse_args()
    ctx, ca_file = make_certs(args.workdir, "IP:127.0.0.1")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.files = args.files
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = os.path.join(args.workdir, "ready.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"port": server.server_address[1], "ca_file": ca_file}, f)
    os.rename(tmp, os.path.join(args.workdir, "ready.json"))
    server.serve_forever()


if __name__ == "__main__":
    main()
