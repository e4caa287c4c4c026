#!/usr/bin/python3
"""Request-to-reply time of the app worker's pipe.

In process: a frame handed to the native worker's `control` until its reply reaches the bridge's
`pipe_send`, once for an app intent (admitted, run on the domain loop, answered from a pool thread)
and once for a method nobody serves (answered on the calling thread), beside a bare round trip from a
thread to the loop and back (`call_soon_threadsafe`).

Through the real worker (when code-zov-worker is built; ZOV_WORKER_BIN or build/worker/): MessagePack
requests on its standard input with 1 and 16 outstanding, for a method nobody serves and for an app
intent, beside a python3-msgpack echo child on the same kind of pipes.

Run from the repository root: /usr/bin/python3 bench/app_pipe_roundtrip.py [round trips]
"""

import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
TEMP = tempfile.TemporaryDirectory(prefix="zov-pipe-bench-")
HOMES = {name: os.path.join(TEMP.name, name.lower()) for name in
         ("HOME", "ZOV_DATA_HOME", "ZOV_CONFIG_HOME", "ZOV_CACHE_HOME", "ZOV_RUNTIME_HOME")}
os.environ.update(HOMES)
os.environ.update({"ZV_APP_ID": "code_zov", "ZOV_RUNTIME_DEBUG": "0"})

ECHO_CHILD = """
import sys, msgpack
unpacker = msgpack.Unpacker(raw=False)
out = sys.stdout.buffer
while chunk := sys.stdin.buffer.raw.read(65536):
    unpacker.feed(chunk)
    for value in unpacker:
        out.write(msgpack.packb({"kind": "error", "id": value.get("id"), "error": {"code": "protocol.methodNotFound"}}))
    out.flush()
"""


def request(id, method="bench.unserved", **fields):
    value = {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": id, "correlationId": id,
             "method": method, "originNid": 1, "originName": "framework.tarnik"}
    value.update(fields)
    return value


def percentiles(samples_ns):
    ordered = sorted(samples_ns)
    return ordered[len(ordered) // 2] / 1000, ordered[int(len(ordered) * 0.99)] / 1000


class Replies:
    """A bridge whose pipe_send wakes the waiting sender."""

    def __init__(self):
        self.arrived = threading.Event()

    def pipe_send(self, envelope):
        self.arrived.set()

    def socket_op(self, operation):
        pass


def in_process():
    from app.apps.code_zov import native_worker

    bridge = Replies()
    native_worker.start(bridge)
    intent_params = {"intent": "terminal.createSession", "source": {"appId": "terminal", "shellId": "s"},
                     "context": {"clientId": "c", "hostId": "h", "presentationId": "p"},
                     "payload": {"directory": "/"}}

    def timed(make_frame):
        samples = []
        for n in range(ROUNDS):
            bridge.arrived.clear()
            frame = make_frame(n)
            started = time.perf_counter_ns()
            native_worker.control(frame)
            bridge.arrived.wait()
            samples.append(time.perf_counter_ns() - started)
        return percentiles(samples)

    intent = timed(lambda n: request(f"i-{n}", "app.intent.deliver", opId=f"op-{n}", params=intent_params))
    unserved = timed(lambda n: request(f"u-{n}"))
    loop, woken = native_worker._loop, threading.Event()
    samples = []
    for _ in range(ROUNDS):
        woken.clear()
        started = time.perf_counter_ns()
        loop.call_soon_threadsafe(woken.set)
        woken.wait()
        samples.append(time.perf_counter_ns() - started)
    bare = percentiles(samples)
    native_worker.stop("benchmark over")
    print(f"in process, {ROUNDS} round trips; microseconds; ratios to the bare round trip (above 1: faster)")
    print(f"{'path':<40}{'p50':>10}{'p99':>10}{'p50 x':>8}{'p99 x':>8}")
    for name, (p50, p99) in (("thread -> loop -> thread (bare)", bare), ("control: app intent", intent),
                             ("control: unserved method", unserved)):
        print(f"{name:<40}{p50:>10.1f}{p99:>10.1f}{bare[0] / p50:>8.2f}{bare[1] / p99:>8.2f}")


def worker_binary():
    candidate = os.environ.get("ZOV_WORKER_BIN") or str(ROOT / "build" / "worker" / "code-zov-worker")
    return candidate if os.access(candidate, os.X_OK) else None


def through_pipes(command, outstanding, make_frame, wait_ready):
    """Requests written to the child's standard input, at most `outstanding` unanswered: requests per
    second, p50 and p99 of request to reply, and the error codes of the replies by count."""
    env = dict(os.environ, PYTHONPATH=str(ROOT), ZV_APP_WORKER_TOKEN=secrets.token_hex(32))  # the worker wants one
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=env)
    arrived: dict[str, int] = {}
    codes: dict[str, int] = {}
    ready = threading.Event()
    changed = threading.Condition()

    def read():
        unpacker = msgpack.Unpacker(raw=False)
        while chunk := os.read(process.stdout.fileno(), 65536):
            unpacker.feed(chunk)
            now = time.perf_counter_ns()
            for value in unpacker:
                if value.get("method") == "app.readiness":
                    ready.set()
                    continue
                code = (value.get("error") or {}).get("code", "ok")
                with changed:
                    arrived[value.get("id")] = now
                    codes[code] = codes.get(code, 0) + 1
                    changed.notify_all()

    threading.Thread(target=read, daemon=True).start()
    if wait_ready:
        assert ready.wait(120), "the worker did not report ready"
    sent: dict[str, int] = {}
    started = time.perf_counter()
    for n in range(ROUNDS):
        with changed:
            assert changed.wait_for(lambda: n - len(arrived) < outstanding, 60), "a reply did not come"
        frame = msgpack.packb(make_frame(n))
        sent[f"r-{n}"] = time.perf_counter_ns()
        process.stdin.write(frame)
        process.stdin.flush()
    with changed:
        assert changed.wait_for(lambda: len(arrived) == ROUNDS, 60), "a reply did not come"
    elapsed = time.perf_counter() - started
    process.stdin.close()
    process.wait(30)
    p50, p99 = percentiles([arrived[id] - at for id, at in sent.items()])
    return ROUNDS / elapsed, p50, p99, codes


def real_worker():
    binary = worker_binary()
    if binary is None:
        print("\nthrough the real worker: skipped (code-zov-worker is not built)")
        return
    intent_params = {"intent": "terminal.createSession", "source": {"appId": "terminal", "shellId": "s"},
                     "context": {"clientId": "c", "hostId": "h", "presentationId": "p"}, "payload": {"directory": "/"}}
    paths = (("unserved method", lambda n: request(f"r-{n}")),
             ("app intent", lambda n: request(f"r-{n}", "app.intent.deliver", opId=f"op-{n}", params=intent_params)))
    print(f"\nthrough the real worker and an echo child on the same pipes, {ROUNDS} requests; microseconds;")
    print("ratios to the echo child (above 1: the worker is faster)")
    print(f"{'path':<44}{'req/s':>8}{'p50':>9}{'p99':>9}{'req/s x':>9}{'p50 x':>7}  replies")
    for outstanding in (1, 16):
        echo = through_pipes(["/usr/bin/python3", "-c", ECHO_CHILD], outstanding, paths[0][1], False)
        rows = [(f"msgpack echo child, {outstanding} outstanding", echo)]
        for name, make_frame in paths:
            rows.append((f"worker: {name}, {outstanding} outstanding",
                         through_pipes([binary, str(ROOT), "0"], outstanding, make_frame, True)))
        for name, (rate, p50, p99, codes) in rows:
            print(f"{name:<44}{rate:>8.0f}{p50:>9.1f}{p99:>9.1f}{rate / echo[0]:>9.2f}{echo[1] / p50:>7.2f}  {codes}")


if __name__ == "__main__":
    in_process()
    real_worker()
