#!/usr/bin/python3
"""code-zov-worker's framework pipe: round-trip latency (p50, p99) and pipelined throughput of frames
of 100 B, 64 KiB and 4 MiB that the test app's control echoes through Bridge.pipe_send, beside a
/usr/bin/python3 echo over the same kind of pipes with python3-msgpack's Unpacker; then
WbaStream.feed beside msgpack.Unpacker.feed (many small records; one 32 MiB record in 64 KiB chunks).
Ratios are worker / peer.

Run by hand: bench/worker_pipe.py   (CODE_ZOV_WORKER_BIN picks the worker binary)
"""

import os
import queue
import subprocess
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


def wba_in_worker(peer, code):
    peer.send(msgpack.packb({"op": "exec", "id": 1, "code": code}, use_bin_type=True))
    return peer.receive()["result"]


WBA_SMALL = """
import time
records = b''.join(bridge.wba_encode({'seq': i, 'name': 'record', 'ok': True}) for i in range(200000))
stream = bridge.wba_stream()
started = time.perf_counter()
count = 0
for at in range(0, len(records), 65536):
    count += len(stream.feed(records[at:at + 65536]))
result = [count, time.perf_counter() - started, len(records)]
"""

WBA_LARGE = """
import time
record = bridge.wba_encode({'blob': b'x' * (32 * 1024 * 1024 - 64)})
stream = bridge.wba_stream()
started = time.perf_counter()
count = 0
for at in range(0, len(record), 65536):
    count += len(stream.feed(record[at:at + 65536]))
result = [count, time.perf_counter() - started, len(record)]
"""


def wba_peer(records, chunk=65536):
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
    started = time.perf_counter()
    count = 0
    for at in range(0, len(records), chunk):
        unpacker.feed(records[at:at + chunk])
        count += sum(1 for _ in unpacker)
    return count, time.perf_counter() - started


def main():
    with tempfile.TemporaryDirectory(prefix="zov-bench-") as base:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_",
                                                                        "CODE_ZOV_", "PYTHON", "WORKER_APP_"))}
        env.update({"HOME": base, "PATH": "/usr/bin:/bin", "FRAMEWORK_SHELLS_BASE_DIR": os.path.join(base, "velmor")})
        print(f"{'frame':8} {'':14} {'p50':>10} {'p99':>10} {'throughput':>14}")
        for label, size, rounds, pipelined in SIZES:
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
        for name, code, make in [
            ("200,000 small records", WBA_SMALL,
             lambda: b"".join(msgpack.packb({"seq": i, "name": "record", "ok": True}) for i in range(200000))),
            ("one 32 MiB record", WBA_LARGE,
             lambda: msgpack.packb({"blob": b"x" * (32 * 1024 * 1024 - 64)}, use_bin_type=True)),
        ]:
            count, worker_seconds, length = wba_in_worker(peer, code)
            peer_count, peer_seconds = wba_peer(make())
            assert count == peer_count, (count, peer_count)
            print(f"WbaStream.feed, {name} in 64 KiB chunks: {worker_seconds * 1000:.1f} ms, "
                  f"msgpack.Unpacker.feed {peer_seconds * 1000:.1f} ms, ratio {worker_seconds / peer_seconds:.2f}x "
                  f"({length / 1e6:.1f} MB)")
        peer.close()


if __name__ == "__main__":
    main()
