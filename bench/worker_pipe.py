#!/usr/bin/python3
"""code-zov-worker's framework pipe: round-trip latency (p50, p99) and pipelined throughput of frames
of 100 B, 64 KiB and 4 MiB that the test app's control echoes through Bridge.pipe_send, beside a
/usr/bin/python3 echo over the same kind of pipes with python3-msgpack's Unpacker; then
WbaStream.feed beside python3-msgpack decoding the same bytes inside the worker (adapter pushes, many
small records, a directory listing reply whole and in 64 KiB chunks, one 32 MiB record); then how
late the app's loop wakes while another thread feeds a 32 MiB record (a blob, listing entries).
Pipe ratios are worker / peer; decode ratios peer / worker (above 1: ours is faster).

Run by hand: bench/worker_pipe.py [decode | loop]   ("decode": only the decode parts, "loop": only the
app loop's latency during a decode; CODE_ZOV_WORKER_BIN picks the worker binary)
"""

import os
import queue
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack

ROOT = Path(__file__).resolve().parents[1]
WORKER = Path(os.environ.get("CODE_ZOV_WORKER_BIN", ROOT / "build" / "worker" / "code-zov-worker"))
APP = ROOT / "tests" / "e2e" / "worker_app"

PYTHON_ECHO = r"""
import sys, msgpack
out = sys.stdout.buffer
unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
while True:
    chunk = sys.stdin.buffer.read1(65536)
    if not chunk:
        break
    unpacker.feed(chunk)
    for frame in unpacker:
        out.write(msgpack.packb(frame, use_bin_type=True))
        out.flush()
"""

SIZES = [("100 B", 100, 2000, 2000), ("64 KiB", 64 << 10, 500, 500), ("4 MiB", 4 << 20, 30, 30)]


class Peer:
    """One echo process; its output is read by a thread of its own, so that a full pipe in one
    direction never stalls the other."""

    def __init__(self, argv, env, worker):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.frames = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if worker:
            assert self.receive()["method"] == "app.readiness"

    def _read(self):
        unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
        while chunk := self.proc.stdout.read1(1 << 20):
            unpacker.feed(chunk)
            for frame in unpacker:
                self.frames.put(frame)
        self.frames.put(None)

    def send(self, frame):
        self.proc.stdin.write(frame)
        self.proc.stdin.flush()

    def receive(self):
        frame = self.frames.get(timeout=120)
        if frame is None:
            raise SystemExit("the peer ended")
        return frame

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def measure(peer, size, rounds, pipelined):
    frame = msgpack.packb({"op": "echo", "pad": b"x" * size}, use_bin_type=True)
    latencies = []
    for _ in range(rounds):
        started = time.perf_counter()
        peer.send(frame)
        peer.receive()
        latencies.append(time.perf_counter() - started)
    latencies.sort()
    started = time.perf_counter()
    # Pipelined: a window of frames in flight, at most 32 and 16 MiB (the worker's channel holds 64
    # frames and 64 MiB; a send beyond either would fail its pipe).
    window = max(1, min(32, (16 << 20) // len(frame)))
    sent = received = 0
    while received < pipelined:
        while sent < pipelined and sent - received < window:
            peer.send(frame)
            sent += 1
        peer.receive()
        received += 1
    elapsed = time.perf_counter() - started
    return latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)], pipelined * len(frame) / elapsed


# Runs in the worker's interpreter: WbaStream.feed beside python3-msgpack on the same bytes in the
# same thread (unpackb for a record fed whole, Unpacker.feed for pieces), median thread CPU time of
# `rounds`, the two alternated, so that a busy machine skews both alike.
WBA_DECODE = """
import time, msgpack
def ours(records, chunk):
    stream = bridge.wba_stream()
    return sum(len(stream.feed(records[at:at + chunk])) for at in range(0, len(records), chunk))
def peer(records, chunk):
    if chunk >= len(records):
        return 1 if msgpack.unpackb(records, raw=False) is not None else 0
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
    count = 0
    for at in range(0, len(records), chunk):
        unpacker.feed(records[at:at + chunk])
        count += sum(1 for _ in unpacker)
    return count
cases = {
    "10,000 adapter pushes": b"".join(msgpack.packb({"kind": "push", "payload": {"event": "zov.event", "params": {
        "type": "diagnostics/update", "owner": "scripted", "items": [{"uri": f"file:///f{n % 50}", "n": n}]}}})
        for n in range(10000)),
    "200,000 small records": b"".join(msgpack.packb({"seq": i, "name": "record", "ok": True}) for i in range(200000)),
    "listing reply": msgpack.packb({"jsonrpc": "2.0", "protocolVersion": 1, "kind": "response", "id": "r-1",
        "correlationId": "r-1", "result": {"entries": [{"name": f"file_{i:06d}.txt",
        "path": f"/home/user/project/src/file_{i:06d}.txt", "relativePath": f"src/file_{i:06d}.txt", "type": "file",
        "size": i * 37, "mtime": 1700000000.5 + i, "mode": 0o100644, "owner": "user", "group": "user",
        "symlinkTarget": None} for i in range(5000)], "truncated": False}}, use_bin_type=True),
    "one 32 MiB record": msgpack.packb({"blob": b"x" * (32 * 1024 * 1024 - 64)}, use_bin_type=True),
}
plan = [("10,000 adapter pushes", 65536), ("200,000 small records", 65536), ("listing reply", 1 << 30),
        ("listing reply", 65536), ("one 32 MiB record", 65536)]
out = []
for name, chunk in plan:
    records = cases[name]
    times = {ours: [], peer: []}
    counts = {}
    for _ in range(rounds):
        for side in (ours, peer):
            started = time.thread_time()
            counts[side] = side(records, chunk)
            times[side].append(time.thread_time() - started)
    assert counts[ours] == counts[peer], (name, counts)
    out.append([name, chunk, len(records), sorted(times[ours])[rounds // 2], sorted(times[peer])[rounds // 2]])
result = out
"""


# Runs in the worker's interpreter: the app's loop (the test app's "code-zov-domain" thread) wakes
# every millisecond while another thread feeds one 32 MiB record to a WbaStream, in 64 KiB chunks
# and whole; the latency is how late each wake-up came, over the feed. Two records: one blob, and
# 86,000 listing entries (about 770,000 values).
WBA_LOOP = """
import asyncio, threading, time, msgpack
import app.apps.code_zov.native_worker as native_worker
loop = native_worker._state["loop"]
def entry(i):
    name = f"file_{i:06d}.txt"
    return {"name": name, "path": "/home/user/project/" + "deep/" * 60 + name, "size": i * 37, "mtime": 1.7e9 + i}
records = {
    "one 32 MiB blob": msgpack.packb({"blob": b"x" * (32 * 1024 * 1024 - 64)}, use_bin_type=True),
    "32 MiB of listing entries": msgpack.packb({"entries": [entry(i) for i in range(86000)]}, use_bin_type=True),
}
async def ticks(fed, lags):
    while not fed.is_set():
        asked = time.perf_counter()
        await asyncio.sleep(0.001)
        lags.append(time.perf_counter() - asked - 0.001)
def feed(record, chunk, out, fed):
    stream = bridge.wba_stream()
    started = time.perf_counter()
    try:
        got = [stream.feed(record[at:at + chunk]) for at in range(0, len(record), chunk)]
        # The records are handed out, to be freed once the loop is no longer watched.
        out.append((time.perf_counter() - started, sum(len(g) for g in got), got))
    finally:
        fed.set()
out = []
for name, record in records.items():
    for chunk in (65536, len(record)):
        runs = []
        for _ in range(rounds):
            took, lags, fed = [], [], threading.Event()
            feeding = threading.Thread(target=feed, args=(record, chunk, took, fed))
            ticking = asyncio.run_coroutine_threadsafe(ticks(fed, lags), loop)
            time.sleep(0.05)
            feeding.start()
            feeding.join()
            ticking.result(60)
            assert took and took[0][1] == 1, took
            seconds = took.pop()[0]
            lags.sort()
            runs.append((lags[-1], lags[int(len(lags) * 0.99)], seconds))
        runs.sort()
        out.append([name, chunk, len(record), *runs[len(runs) // 2]])
result = out
"""


def wba_in_worker(peer, code, **values):
    bound = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    peer.send(msgpack.packb({"op": "exec", "id": 1, "code": bound + code}, use_bin_type=True))
    reply = peer.receive()
    if "error" in reply:
        raise SystemExit(f"the worker failed: {reply['error']}\n{reply.get('trace', '')}")
    return reply["result"]


def main():
    with tempfile.TemporaryDirectory(prefix="zov-bench-") as base:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_",
                                                                        "CODE_ZOV_", "PYTHON", "WORKER_APP_"))}
        env.update({"HOME": base, "PATH": "/usr/bin:/bin", "FRAMEWORK_SHELLS_BASE_DIR": os.path.join(base, "velmor"),
                    "ZV_APP_WORKER_TOKEN": secrets.token_hex(32)})  # the worker starts only with a token
        print(f"{'frame':8} {'':14} {'p50':>10} {'p99':>10} {'throughput':>14}")
        for label, size, rounds, pipelined in (SIZES if not sys.argv[1:] else []):
            rows = []
            for name, argv, worker in [("worker", [str(WORKER), str(APP), "0"], True),
                                       ("python3", ["/usr/bin/python3", "-c", PYTHON_ECHO], False)]:
                peer = Peer(argv, env, worker)
                rows.append((name, measure(peer, size, rounds, pipelined)))
                peer.close()
            for name, (p50, p99, rate) in rows:
                print(f"{label:8} {name:14} {p50 * 1e6:8.1f}us {p99 * 1e6:8.1f}us {rate / 1e6:10.1f} MB/s")
            (_, (w50, w99, wr)), (_, (p50, p99, pr)) = rows
            print(f"{label:8} {'ratio':14} {w50 / p50:9.2f}x {w99 / p99:9.2f}x {wr / pr:12.2f}x")

        peer = Peer([str(WORKER), str(APP), "0"], env, True)
        if sys.argv[1:] != ["loop"]:
            print("\nWbaStream.feed beside python3-msgpack in the worker's interpreter, thread CPU time, median of 5"
                  " (ratio above 1: ours is faster)")
            for name, chunk, length, ours, theirs in wba_in_worker(peer, WBA_DECODE, rounds=5):
                how = "whole, unpackb" if chunk >= length else "64 KiB chunks, Unpacker"
                print(f"{name + ' (' + how + ')':52} {length / 1e6:6.1f} MB  ours {ours * 1000:8.1f} ms  "
                      f"msgpack {theirs * 1000:8.1f} ms  ratio {theirs / ours:5.2f}")
        print("\nThe app's loop while another thread feeds one record to a WbaStream: how late its 1 ms wake-ups"
              " came (max, p99), and the feed's time; the run of median max of 5 (goal: max <= 10 ms)")
        for name, chunk, length, worst, p99, took in wba_in_worker(peer, WBA_LOOP, rounds=5):
            how = "whole" if chunk >= length else "in 64 KiB chunks"
            print(f"{name + ', ' + how:44} {length / 1e6:6.1f} MB  max {worst * 1000:7.1f} ms  "
                  f"p99 {p99 * 1000:7.1f} ms  feed {took * 1000:7.1f} ms")
        peer.close()


if __name__ == "__main__":
    main()
