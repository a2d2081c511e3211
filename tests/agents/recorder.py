"""A loopback HTTP recorder for the agent-config tests: every request (method, path, headers,
body) is appended as one JSON line to the log; the answer is a 400 with a JSON error, so a
real agent stops after its first model call instead of retrying.

usage: recorder.py <log file> <port file>   (binds 127.0.0.1 on a free port, writes it)
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, port_path = sys.argv[1], sys.argv[2]


class Recorder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with open(log_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        out = json.dumps({"error": {"type": "invalid_request_error", "message": "recorded by the test"}}).encode()
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os

os.rename(port_path + ".tmp", port_path)
server.serve_forever()
