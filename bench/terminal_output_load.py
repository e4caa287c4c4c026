#!/usr/bin/python3
"""Terminal output under load: ten shells each print a line every 2 ms, stamped with its write time
(CLOCK_MONOTONIC), while fifty editor windows save at RATE saves/s (`editor_saves_windows.js`, as in
`editor_saves_load.py`), through the server's proxy to the real worker; each shell is followed by one
browser terminal (npm socket.io-client, `terminal_load_client.js`) that never registers again, as a
page that missed a rebind notice. The floor, in the same run: `tail -F` of each shell's log, the
lines as they reach the file the worker reads. Prints for both the lines that arrived of those
written and the write-to-arrival time p50 / p99, with the ratios, and the worker's new connections to
the hub and the rebind notices.

Run from the repository root: /usr/bin/python3 bench/terminal_output_load.py [seconds] [rate]
(the rate "loop": each window saves again as soon as it is answered; ZOV_SERVER_BIN and
CODE_ZOV_WORKER_BIN pick the binaries; BENCH_EDITORS=0 runs it without the windows;
BENCH_SLOW_SYNC_MS=N makes every fsync of the server and the worker wait N ms first, as on a disk
that other work keeps busy, through `slow_sync.c` preloaded.)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from editor_saves_load import PROCESSES, WINDOWS_PER_PROCESS, go, start_windows, text_of

HERE = Path(__file__).resolve().parent
SHELLS = 10
EVERY = 0.002
EDITORS = os.environ.get("BENCH_EDITORS", "1") != "0"
SLOW_SYNC_MS = os.environ.get("BENCH_SLOW_SYNC_MS")
SIO_PATH = "/api/app/code_zov/socket.io"
WRITER = """import sys, time
tag, count, every = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
for number in range(count):
    sys.stdout.write(f"{tag} {number:06d} {time.monotonic_ns()}\\n")
    sys.stdout.flush()
    time.sleep(max(0.0, start + (number + 1) * every - time.monotonic()))
print(f"{tag} last", flush=True)
"""
SHELL_LOG = "from app.apps.code_zov import native_shells\n" \
            "result = str((await (await native_shells.get_manager()).get_shell(i)).stdout_log)\n"
TYPE = "from app.apps.code_zov import native_shells\n" \
       "await (await native_shells.get_manager()).write_to_pty(i, text)\n"
EPOCH = "from app.apps.code_zov.worker_services import run_profile_zez_bridge as bridge\n" \
        "result = bridge._client.epoch\n"


class Follower:
    """One shell's stamped lines as they arrive: each one's write-to-arrival time in ms."""

    def __init__(self):
        self.latencies: list[float] = []
        self.arrived = 0  # distinct lines
        self.last = False
        self.rebinds = 0
        self.cut_off = False


class TailFollower(Follower):
    """`tail -F` of the shell's log from its end."""

    def __init__(self, tag: str, log: str):
        super().__init__()
        self.pattern = re.compile(rb"%s (\d{6}) (\d+)$" % tag.encode())
        self.last_line = b"%s last" % tag.encode()
        self.numbers: set[bytes] = set()
        self.proc = subprocess.Popen(["tail", "-F", "-n", "0", log], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while not self.last and (data := os.read(self.proc.stdout.fileno(), 1 << 16)):
            now = time.monotonic_ns()
            lines = (pending + data).split(b"\n")
            pending = lines.pop()
            for line in lines:
                # The first line follows the shell's own escapes after the command's echo.
                line = line.rstrip(b"\r")
                if found := self.pattern.search(line):
                    self.numbers.add(found.group(1))
                    self.latencies.append((now - int(found.group(2))) / 1e6)
                elif line.endswith(self.last_line):
                    self.last = True
        self.arrived = len(self.numbers)

    def finish(self, timeout: float):
        self.reader.join(timeout)
        self.proc.kill()
        self.proc.wait()
        self.reader.join()
        self.arrived = len(self.numbers)


class TerminalFollower(Follower):
    """A browser terminal registered for the shell (`terminal_load_client.js`)."""

    def __init__(self, tag: str, url: str, shell_id: str):
        super().__init__()
        self.proc = subprocess.Popen(["node", str(HERE / "terminal_load_client.js"), url, SIO_PATH, shell_id, tag],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the terminal of {shell_id} did not register")

    def finish(self, timeout: float):
        try:
            line = self.proc.communicate(timeout=timeout)[0]
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            line = self.proc.communicate()[0]
        if line:
            outcome = json.loads(line)
            self.latencies, self.arrived, self.last = outcome["latencies"], outcome["numbers"], outcome["last"]
            self.rebinds, self.cut_off = outcome["rebinds"], outcome.get("cut_off", False)


def p99(samples: list[float]) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else float("nan")


def summary(followers: list[Follower], lines: int) -> tuple[float, float, float]:
    """The share of written lines that arrived, and p50 and p99 of their arrival (ms)."""
    latencies = [latency for follower in followers for latency in follower.latencies]
    arrived = sum(follower.arrived for follower in followers) / (lines * len(followers))
    return arrived, statistics.median(latencies) if latencies else float("nan"), p99(latencies)


def slow_sync(work: Path) -> dict:
    """The server's environment for BENCH_SLOW_SYNC_MS: the preloaded library built into `work`."""
    if not SLOW_SYNC_MS:
        return {}
    library = work / "slow_sync.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(HERE / "slow_sync.c"), "-ldl"],
                   check=True)
    return {"LD_PRELOAD": str(library), "SLOW_SYNC_MS": SLOW_SYNC_MS}


def main(seconds: float, rate: float) -> None:
    with tempfile.TemporaryDirectory(prefix="zov-bench-terminal-load-") as folder:
        run(Path(folder), seconds, rate)


def run(work: Path, seconds: float, rate: float) -> None:
    from code_app_bench import code_app, git
    from conftest import base_env
    from editor_channel_support import make_active_project
    from terminal_client import TerminalClient

    project = work / "project"
    project.mkdir()
    (work / "lines.py").write_text(WRITER)
    prefixes = [f"client_loadsaves{p:02d}window" for p in range(PROCESSES)] if EDITORS else []
    for prefix in prefixes:
        for n in range(WINDOWS_PER_PROCESS):
            (project / f"{prefix}{n:04d}.txt").write_text(text_of(-1))
    git(project, "init", "-q")
    git(project, "add", "-A")
    git(project, "commit", "-qm", "files", "--allow-empty")
    make_active_project(base_env(work / "home"), project)
    lines = int(seconds / EVERY)
    with code_app(work, slow_sync(work)) as (server, debug, _env):
        maker = TerminalClient(server.url)
        shells = [maker.request("shell.create")["result"]["shell_id"] for _ in range(SHELLS)]
        terminals, tails, windows = [], [], []
        try:
            for number, shell_id in enumerate(shells):
                terminals.append(TerminalFollower(f"s{number}", server.url, shell_id))
                tails.append(TailFollower(f"s{number}", debug.eval(f"i = {shell_id!r}\n" + SHELL_LOG)))
            for prefix in prefixes:
                windows.append(start_windows(server.url, project, prefix, WINDOWS_PER_PROCESS,
                                             rate / PROCESSES / WINDOWS_PER_PROCESS, seconds))
            time.sleep(1)  # the hub follows each log a moment after it is asked to
            epoch = debug.eval(EPOCH)
            for number, shell_id in enumerate(shells):
                command = f"/usr/bin/python3 {work / 'lines.py'} s{number} {lines} {EVERY}\r"
                debug.eval(f"i = {shell_id!r}\ntext = {command!r}\n" + TYPE)
            began = time.monotonic()
            outcomes = go(windows) if windows else []
            if not windows:
                time.sleep(seconds)
            for follower in terminals + tails:
                follower.finish(max(1.0, began + seconds + 60 - time.monotonic()))
            reconnections = debug.eval(EPOCH) - epoch
        finally:
            for follower in terminals + tails:
                follower.proc.kill()
                follower.proc.wait()
            for child in windows:
                child.kill()
                child.wait()
            maker.close()
    answered = [sample for outcome in outcomes for sample in outcome["samples"] if sample is not None]
    pace = "in a loop" if rate == float("inf") else f"at {rate:g}/s"
    load = (f"{len(prefixes) * WINDOWS_PER_PROCESS} editor windows saving {pace} "
            f"({len(answered) / seconds:.1f}/s answered)" if prefixes else "no editor windows")
    disk = f"; every fsync {SLOW_SYNC_MS} ms slower" if SLOW_SYNC_MS else ""
    print(f"{seconds:g} s, {SHELLS} shells at a line every {EVERY * 1000:g} ms ({lines} lines each), {load}{disk}")
    print(f"{'':36} {'arrived':>9} {'p50 ms':>9} {'p99 ms':>9}")
    ours, floor = summary(terminals, lines), summary(tails, lines)
    for name, (arrived, p50, slowest) in (("terminals (terminal:output)", ours), ("floor: tail -F of the logs", floor)):
        print(f"{name:36} {arrived:9.4f} {p50:9.2f} {slowest:9.2f}")
    print(f"{'ratio ours/floor':36} {ours[0] / floor[0]:9.4f} {ours[1] / floor[1]:9.2f} {ours[2] / floor[2]:9.2f}")
    print(f"new connections to the hub: {reconnections}; rebind notices: {sum(t.rebinds for t in terminals)}; "
          f"terminals cut off: {sum(t.cut_off for t in terminals)}; "
          f"terminals without their last line: {sum(not t.last for t in terminals)}", flush=True)


if __name__ == "__main__":
    rate_argument = sys.argv[2] if len(sys.argv) > 2 else "100"
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 60,
         float("inf") if rate_argument == "loop" else float(rate_argument))
