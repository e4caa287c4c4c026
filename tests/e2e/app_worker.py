"""A small app worker for the app lifecycle tests, started by the server through velmor.

Environment it reads (the test app's shellspec passes them):
  ZV_APP_WORKER_PORT      bind an HTTP server on 127.0.0.1 at this port; GET answers
                          {"app": ZV_APP_ID, "path": <path>, "pid": <pid>}
  TEST_ENV_FILE           write {"argv": [...], "env": {...}, "pid": ...} here first (atomically)
  TEST_READINESS          "pipe": after binding, send the "app.readiness" notification on stdout
  TEST_READINESS_SEQUENCE JSON list of objects: send one notification per object, each laid over the
                          good envelope (an empty object sends the good one); default [{}]
  TEST_READINESS_DELAY    seconds to wait before each
POST {"method", "params", "opId"} to the HTTP server sends that request to the server on stdout and
answers the server's reply envelope as JSON. Standard input is read until it ends (replies kept for
those posts, everything else dropped); the worker then keeps serving until killed.
"""
import http.server
import json
import os
import sys
import threading
import time
import uuid

import msgpack

ORIGIN = {"originNid": 300, "originName": "test.worker", "targetName": "framework.tarnik"}
REPLY_WAIT = 60
_write_lock = threading.Lock()
_replies = {}
_replies_changed = threading.Condition()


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

    def do_POST(self):
        call = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        reply = request_server(call["method"], call.get("params"), call.get("opId"))
        body = json.dumps(reply).encode()
        self.send_response(200 if reply is not None else 504)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def write_envelope(envelope):
    with _write_lock:
        sys.stdout.buffer.write(msgpack.packb(envelope, use_bin_type=True))
        sys.stdout.buffer.flush()


def request_server(method, params, op_id):
    """One request to the server over the pipe; its reply envelope, or None when none came in time."""
    id = uuid.uuid4().hex
    envelope = {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": id, "correlationId": id,
                "method": method, **ORIGIN}
    if params is not None:
        envelope["params"] = params
    if op_id is not None:
        envelope["opId"] = op_id
    write_envelope(envelope)
    with _replies_changed:
        _replies_changed.wait_for(lambda: id in _replies, REPLY_WAIT)
        return _replies.pop(id, None)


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
    write_envelope(envelope)


def read_stdin():
    unpacker = msgpack.Unpacker(raw=False)
    try:
        while chunk := os.read(0, 65536):
            unpacker.feed(chunk)
            for value in unpacker:
                if isinstance(value, dict) and value.get("kind") in ("response", "error"):
                    with _replies_changed:
                        _replies[value.get("id")] = value
                        _replies_changed.notify_all()
    except (OSError, ValueError):
        # not our framing: keep draining so the writer never blocks
        while True:
            try:
                if not os.read(0, 65536):
                    return
            except OSError:
                return


if "TEST_ENV_FILE" in os.environ:
    record_environment(os.environ["TEST_ENV_FILE"])
port = os.environ.get("ZV_APP_WORKER_PORT", "").strip()
if port:
    serve(int(port))
if os.environ.get("TEST_READINESS") == "pipe":
    for fields in json.loads(os.environ.get("TEST_READINESS_SEQUENCE", "[{}]")):
        send_readiness(fields)
threading.Thread(target=read_stdin, daemon=True).start()
while True:
    time.sleep(3600)
