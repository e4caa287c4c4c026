"""A small app worker for the app lifecycle tests, started by the server through velmor.

Environment it reads (the test app's shellspec passes them):
  ZV_APP_WORKER_PORT      bind an HTTP server on 127.0.0.1 at this port; GET answers
                          {"app": ZV_APP_ID, "path": <path>, "pid": <pid>}
  TEST_ENV_FILE           write {"argv": [...], "env": {...}, "pid": ...} here first (atomically)
  TEST_READINESS          "pipe": after binding, send the "app.readiness" notification on stdout
  TEST_READINESS_SEQUENCE JSON list of objects: send one notification per object, each laid over the
                          good envelope (an empty object sends the good one); default [{}]
  TEST_READINESS_DELAY    seconds to wait before each
Standard input is read (and dropped) until it ends; the worker then keeps serving until killed.
"""
import http.server
import json
import os
import sys
import threading
import time

import msgpack


def record_environment(path):
    data = {"argv": sys.argv, "env": dict(os.environ), "pid": os.getpid()}
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"app": os.environ.get("ZV_APP_ID"), "path": self.path, "pid": os.getpid()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def send_readiness(fields):
    envelope = {
        "jsonrpc": "2.0",
        "protocolVersion": 1,
        "kind": "notification",
        "method": "app.readiness",
        "originNid": 300,
        "originName": "test.worker",
        "targetName": "framework.tarnik",
        "params": {"status": "ready", "phase": "serving"},
    }
    envelope.update(fields)
    time.sleep(float(os.environ.get("TEST_READINESS_DELAY", "0")))
    sys.stdout.buffer.write(msgpack.packb(envelope, use_bin_type=True))
    sys.stdout.buffer.flush()


def drain_stdin():
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass


if "TEST_ENV_FILE" in os.environ:
    record_environment(os.environ["TEST_ENV_FILE"])
port = os.environ.get("ZV_APP_WORKER_PORT", "").strip()
if port:
    serve(int(port))
if os.environ.get("TEST_READINESS") == "pipe":
    for fields in json.loads(os.environ.get("TEST_READINESS_SEQUENCE", "[{}]")):
        send_readiness(fields)
threading.Thread(target=drain_stdin, daemon=True).start()
while True:
    time.sleep(3600)
