#!/usr/bin/python3
"""The workbench adapter's pipe as the supervisor in the real worker drives it.

- "zov.ping" through `adapter_rpc` to the stand-in adapter under node, with 1 and 16 outstanding:
  p50, p99 and requests per second, timed inside the worker; beside a python3-msgpack echo child
  answering requests on plain pipes (that of app_pipe_roundtrip.py), timed from here.
- 10,000 "diagnostics/update" pushes over 50 URIs, from the request that makes the adapter write them
  to the last dispatch to the event bridge, and from the first push queued to it; the writer is the
  scripted fault peer (the stand-in sends no bursts of its own); beside python3-msgpack's Unpacker
  over the same bytes and, for the writer's own share, its packing of the same records.

Needs code-zov-worker (ZOV_WORKER_BIN or build/worker/) and node.
Run from the repository root: /usr/bin/python3 bench/adapter_rpc.py [requests, default 5000]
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

import app_pipe_roundtrip as pipes

ROOT = pipes.ROOT
ROUNDS = pipes.ROUNDS
PUSHES = 10_000
SCRIPTED = ROOT / "app" / "tests" / "adapter" / "scripted_adapter.py"

# Runs inside the worker's app on its domain loop; `rounds` and `outstanding` are bound before it.
PINGS = """
import asyncio, time
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
await supervisor.ensure_workbench_adapter_shell(project, "http://127.0.0.1:9", "/run/bench.sock")
samples = []

async def one():
    started = time.perf_counter_ns()
    await supervisor.adapter_rpc("zov.ping", None, 10.0)
    samples.append(time.perf_counter_ns() - started)

async def lane(count):
    for _ in range(count):
        await one()

began = time.perf_counter()
await asyncio.gather(*(lane(rounds // outstanding) for _ in range(outstanding)))
elapsed = time.perf_counter() - began
samples.sort()
result = [len(samples) / elapsed, samples[len(samples) // 2] / 1000, samples[int(len(samples) * 0.99)] / 1000]
"""

BURST = """
import asyncio, os, time
from app.apps.code_zov import wba_event_bridge
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import reader, state
await supervisor.terminate_adapter_shell()
os.environ["ZOV_WORKBENCH_ADAPTER_NODE_BIN"] = scripted
os.environ["SCRIPTED_ADAPTER_PLAN"] = plan
await supervisor.ensure_workbench_adapter_shell(project, "http://127.0.0.1:9", "/run/bench.sock")
last = []
events = []

first = []

async def keep(event):
    events.append(len(event["items"]))
    last[:] = [time.perf_counter_ns()]

def queue(obj, **sizes):
    first[:] = first or [time.perf_counter_ns()]
    queue_push(obj, **sizes)
original, wba_event_bridge.dispatch_wba_pipe_event = wba_event_bridge.dispatch_wba_pipe_event, keep
queue_push, reader._queue_push = reader._queue_push, queue
try:
    started = time.perf_counter_ns()
    await supervisor.adapter_rpc("burst", None, 60.0)
    while state._push_drain_task is not None or state._pending_pushes:
        await asyncio.sleep(0.001)
finally:
    wba_event_bridge.dispatch_wba_pipe_event = original
    reader._queue_push = queue_push
await supervisor.terminate_adapter_shell()
result = [(last[0] - started) / 1e6, (last[0] - first[0]) / 1e6, len(events), sum(events)]
"""


def worker_binary():
    candidate = os.environ.get("ZOV_WORKER_BIN") or str(ROOT / "build" / "worker" / "code-zov-worker")
    return candidate if os.access(candidate, os.X_OK) else None


class Worker:
    """The worker on its pipes: readiness awaited, diagnostics evaluated in the app."""

    def __init__(self, binary, base):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOV_", "ZV_", "CODE_ZOV_", "PYTHON"))}
        env.update({"HOME": str(base / "home"), "ZOV_DATA_HOME": str(base / "data"),
                    "ZOV_CACHE_HOME": str(base / "cache"), "ZOV_CONFIG_HOME": str(base / "config"),
                    "ZOV_RUNTIME_HOME": str(base / "runtime"), "ZOV_RUNTIME_DEBUG": "1",
                    "FRAMEWORK_SHELLS_BASE_DIR": str(base / "velmor"), "FRAMEWORK_SHELLS_REPO_FINGERPRINT": "bench",
                    "ZV_APP_WORKER_TOKEN": secrets.token_hex(32)})  # the worker starts only with a token
        self.process = subprocess.Popen([binary, str(ROOT), "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        self.replies: dict = {}
        self.ready = threading.Event()
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.ready.wait(120), "the worker did not report ready"
        self.next_id = 0

    def _read(self):
        unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
        while chunk := os.read(self.process.stdout.fileno(), 65536):
            unpacker.feed(chunk)
            for value in unpacker:
                if value.get("method") == "app.readiness":
                    self.ready.set()
                elif "id" in value:
                    with self.changed:
                        self.replies[value["id"]] = value
                        self.changed.notify_all()

    def eval(self, code, **values):
        self.next_id += 1
        request_id = f"bench-{self.next_id}"
        bound = "".join(f"{name} = {value!r}\n" for name, value in values.items())
        self.process.stdin.write(msgpack.packb({
            "jsonrpc": "2.0", "protocolVersion": 1, "kind": "request", "id": request_id, "correlationId": request_id,
            "method": "runtime.debug.eval", "originNid": 1, "originName": "framework.tarnik",
            "params": {"code": bound + code}}))
        self.process.stdin.flush()
        with self.changed:
            assert self.changed.wait_for(lambda: request_id in self.replies, 300), "no reply to the evaluation"
            reply = self.replies.pop(request_id)
        assert not reply.get("error"), reply["error"]
        return reply["result"]["value"]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(30)


def echo_child(outstanding):
    """req/s, p50 and p99 of the echo child answering the same requests on plain pipes."""
    return pipes.through_pipes(["/usr/bin/python3", "-c", pipes.ECHO_CHILD], outstanding,
                               lambda n: {"jsonrpc": "2.0", "id": f"r-{n}", "method": "zov.ping"}, False)[:3]


def push_bytes():
    return b"".join(msgpack.packb({"kind": "push", "payload": {"event": "zov.event", "params": {
        "type": "diagnostics/update", "owner": "scripted", "items": [{"uri": f"file:///f{n % 50}", "n": n}]}}})
        for n in range(PUSHES))


def main():
    binary = worker_binary()
    if binary is None:
        sys.exit("code-zov-worker is not built")
    with tempfile.TemporaryDirectory(prefix="zov-adapter-bench-") as temp:
        base = Path(temp)
        project = base / "project"
        project.mkdir()
        plan = base / "plan.json"
        plan.write_text('{"methods": {"burst": [{"pushes": %d}]}}' % PUSHES)
        worker = Worker(binary, base)
        try:
            print(f'"zov.ping", {ROUNDS} requests; microseconds; ratios to the echo child (above 1: ours is faster)')
            print(f"{'path':<46}{'req/s':>8}{'p50':>9}{'p99':>9}{'req/s x':>9}{'p50 x':>7}{'p99 x':>7}")
            for outstanding in (1, 16):
                echo = echo_child(outstanding)
                ours = worker.eval(PINGS, project=str(project), rounds=ROUNDS, outstanding=outstanding)
                for name, (rate, p50, p99) in ((f"msgpack echo child, {outstanding} outstanding", echo),
                                               (f"adapter_rpc to node, {outstanding} outstanding", ours)):
                    print(f"{name:<46}{rate:>8.0f}{p50:>9.1f}{p99:>9.1f}{rate / echo[0]:>9.2f}{echo[1] / p50:>7.2f}"
                          f"{echo[2] / p99:>7.2f}")
            burst_ms, queued_ms, dispatches, items = worker.eval(BURST, project=str(project), scripted=str(SCRIPTED),
                                                                 plan=str(plan))
            started = time.perf_counter_ns()
            data = push_bytes()
            pack_ms = (time.perf_counter_ns() - started) / 1e6
            started = time.perf_counter_ns()
            unpacker = msgpack.Unpacker(raw=False)
            unpacker.feed(data)
            count = sum(1 for _ in unpacker)
            unpack_ms = (time.perf_counter_ns() - started) / 1e6
            assert count == PUSHES
            print(f"\n{PUSHES} diagnostics pushes over 50 URIs, {len(data)} bytes; milliseconds")
            print(f"{'adapter write to last dispatch':<46}{burst_ms:>9.1f}  ({dispatches} dispatches, {items} items)")
            print(f"{'first push queued to last dispatch':<46}{queued_ms:>9.1f}")
            print(f"{'python3-msgpack packing the records (writer)':<46}{pack_ms:>9.1f}")
            print(f"{'python3-msgpack Unpacker, same bytes':<46}{unpack_ms:>9.1f}")
            print(f"{'ratio (above 1: ours is faster)':<46}{unpack_ms / burst_ms:>9.3f}")
        finally:
            worker.stop()


if __name__ == "__main__":
    main()
