#!/usr/bin/python3
"""Request-to-reply time of the app worker's pipe.

In process: a frame handed to the native worker's `control` until its reply reaches the bridge's
`pipe_send`, once for an app intent (admitted, run on the domain loop, answered from a pool thread)
and once for a method nobody serves (answered on the calling thread), beside a bare round trip from a
thread to the loop and back (`call_soon_threadsafe`).

Through the real worker (when code-zov-worker is built; ZOV_WORKER_BIN or build/worker/): MessagePack
requests on its standard input with 1 and 16 outstanding, beside a MessagePack echo child on the same
kind of pipes.

Run from the repository root: /usr/bin/python3 bench/app_pipe_roundtrip.py [round trips]
"""

import os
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
    print(f"in process, {ROUNDS} round trips; microseconds; ratio to the bare round trip")
    print(f"{'path':<40}{'p50':>10}{'p99':>10}{'p50 x':>8}{'p99 x':>8}")
    for name, (p50, p99) in (("thread -> loop -> thread (bare)", bare), ("control: app intent", intent),
                             ("control: unserved method", unserved)):
        print(f"{name:<40}{p50:>10.1f}{p99:>10.1f}{p50 / bare[0]:>8.2f}{p99 / bare[1]:>8.2f}")


def worker_binary():
    candidate = os.environ.get("ZOV_WORKER_BIN") or str(ROOT / "build" / "worker" / "code-zov-worker")
    return candidate if os.access(candidate, os.X_OK) else None


def through_pipes(command, outstanding, wait_ready):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=env)
    unpacker = msgpack.Unpacker(raw=False)
    replies: dict[str, int] = {}
    changed = threading.Condition()

    def read():
        while chunk := os.read(process.stdout.fileno(), 65536):
            unpacker.feed(chunk)
            for value in unpacker:
                with changed:
                    replies[value.get("id") or value.get("method") or "?"] = time.perf_counter_ns()
                    changed.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if wait_ready:
        with changed:
            assert changed.wait_for(lambda: "app.readiness" in replies, 120), "the worker did not report ready"
    sent: dict[str, int] = {}
    samples = []
    started = time.perf_counter()
    for n in range(ROUNDS):
        id = f"r-{n}"
        with changed:
            changed.wait_for(lambda: n - sum(1 for k in sent if k in replies) < outstanding)
        sent[id] = time.perf_counter_ns()
        process.stdin.write(msgpack.packb(request(id)))
        process.stdin.flush()
    with changed:
        changed.wait_for(lambda: all(k in replies for k in sent), 120)
    elapsed = time.perf_counter() - started
    samples = [replies[k] - sent[k] for k in sent]
    process.stdin.close()
    process.wait(30)
    p50, p99 = percentiles(samples)
    return ROUNDS / elapsed, p50, p99


def real_worker():
    binary = worker_binary()
    if binary is None:
        print("\nthrough the real worker: skipped (code-zov-worker is not built)")
        return
    print(f"\nthrough the real worker and an echo child, {ROUNDS} requests; microseconds")
    print(f"{'path':<40}{'req/s':>10}{'p50':>10}{'p99':>10}{'p50 x':>8}")
    for outstanding in (1, 16):
        echo = through_pipes(["/usr/bin/python3", "-c", ECHO_CHILD], outstanding, False)
        worker = through_pipes([binary, str(ROOT), "0"], outstanding, True)
        for name, (rate, p50, p99) in ((f"msgpack echo child, {outstanding} outstanding", echo),
                                       (f"code-zov-worker, {outstanding} outstanding", worker)):
            print(f"{name:<40}{rate:>10.0f}{p50:>10.1f}{p99:>10.1f}{p50 / echo[1]:>8.2f}")


if __name__ == "__main__":
    in_process()
    real_worker()
