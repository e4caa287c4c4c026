#!/usr/bin/python3
"""Log streaming through the velmor hub: bytes per second and the latency from a shell's write to
a /zez client's zez.logs.chunk (the npm socket.io client, bench/zez_log_follow.js), beside `tail -f` of the same log file as the floor.

Run by hand: bench/zez_log_stream.py [megabytes]   (ZOV_SERVER_BIN picks the server binary)
"""

import hashlib
import json
import hmac
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
SERVER = Path(os.environ.get("ZOV_SERVER_BIN", ROOT / "build" / "server" / "zov-server"))
HUB_STARTED = re.compile(r"started Velmor native ZEZ bridge host .*upstream_base_url=\"?(http://[0-9.:]+)")
LINE = 1024  # bytes per written line, timestamp included

# Writes `count` lines of LINE bytes, each starting with its CLOCK_MONOTONIC write time in ns, after
# the file `trigger` appears; the 100 lines at the end are paced to measure latency, not queueing.
WRITER = r"""
import os, sys, time
trigger, count = sys.argv[1], int(sys.argv[2])
while not os.path.exists(trigger):
    time.sleep(0.01)
out = sys.stdout.buffer
for i in range(count + 100):
    if i >= count:
        time.sleep(0.01)
    stamp = b"%020d " % time.monotonic_ns()
    out.write(stamp + b"x" * (LINE - len(stamp) - 1) + b"\n")
    out.flush()
out.write(b"END\n")
out.flush()
""".replace("LINE", str(LINE))


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latencies(text, received_ns):
    """Write-to-receipt latency of every complete line in `text`, received at `received_ns`."""
    return [received_ns - int(line[:20]) for line in text.split("\n") if len(line) == LINE - 1]


class Collector:
    def __init__(self):
        self.bytes = 0
        self.first = None
        self.last = None
        self.paced = []
        self.pending = ""
        self.done = threading.Event()

    def take(self, text):
        now = time.monotonic_ns()
        self.first = self.first or now
        self.last = now
        self.bytes += len(text)
        lines = (self.pending + text).split("\n")
        self.pending = lines.pop()
        self.paced.extend(latencies("\n".join(lines) + "\n", now))
        if "END" in text:
            self.done.set()


def report(name, rate, paced):
    paced = sorted(paced)
    print(f"{name:>10}: {rate:8.1f} MB/s   paced latency p50 {statistics.median(paced) / 1e3:8.0f} us"
          f"   p99 {paced[int(len(paced) * 0.99) - 1] / 1e3:8.0f} us")
    return rate, statistics.median(paced)


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    count = megabytes * 1024 * 1024 // LINE
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "project").mkdir()
        env = dict(os.environ, HOME=str(work), ZOV_SERVER_PORT="0", SPDLOG_LEVEL="info")
        server = subprocess.Popen([str(SERVER)], cwd=work / "project", env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            url = None
            while url is None:
                match = HUB_STARTED.search(server.stdout.readline())
                url = match and match.group(1)
            secret = next((work / ".cache" / "framework_shells" / "runtimes").glob("*/secret")).read_text()
            token = hmac.new(secret.encode(), b"zez", hashlib.sha256).hexdigest()
            trigger = work / "go"
            created = requests.post(url + "/api/framework_shells", headers={"x-framework-key": token}, json={
                "command": ["/usr/bin/python3", "-c", WRITER, str(trigger), str(count)], "backend": "proc"}).json()
            shell = created["data"]

            follower = subprocess.Popen(["node", str(ROOT / "bench" / "zez_log_follow.js"), url, token, shell["id"],
                                         str(trigger), str(LINE)], stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))

            floor = Collector()
            tail = subprocess.Popen(["tail", "-F", "-c", "+1", shell["stdout_log"]], stdout=subprocess.PIPE)

            def read_tail():
                while not floor.done.is_set():
                    data = os.read(tail.stdout.fileno(), 1 << 16)
                    if not data:
                        break
                    floor.take(data.decode())

            reader = threading.Thread(target=read_tail, daemon=True)
            reader.start()
            server_cpu, started = cpu_seconds(server.pid), time.monotonic()
            hub = json.loads(follower.communicate(timeout=600)[0])
            floor.done.wait(60)
            tail.kill()
            wall = time.monotonic() - started
            print(f"{megabytes} MB in {LINE}-byte lines; the server used {cpu_seconds(server.pid) - server_cpu:.1f} s "
                  f"of CPU in {wall:.1f} s")
            hub_rate, hub_p50 = report("/zez", hub["bytes"] / hub["seconds"] / 1e6, hub["paced"])
            floor_rate, floor_p50 = report("tail -f", floor.bytes / ((floor.last - floor.first) / 1e9) / 1e6,
                                           floor.paced[-100:])
            print(f"     ratio: throughput {hub_rate / floor_rate:.2f} x tail -f, p50 latency {hub_p50 / floor_p50:.2f} x")
        finally:
            server.terminate()
            server.wait(30)


if __name__ == "__main__":
    main()
