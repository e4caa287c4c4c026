#!/usr/bin/python3
"""The worker's project file watcher beside `inotifywait -m -r` on the same tree, in one run: the
time from start until a tree of 20,000 directories is watched, then for 50,000 file writes the
latency from a write to its line (p50, p99) and lines per second. Ratios above 1 mean the watcher
is that many times slower than inotifywait.

Run from the repository root: /usr/bin/python3 bench/file_watcher.py [directories] [writes]
(inotify-tools is installed when missing, as bench/lib.sh does for nginx).
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WATCHER = Path(os.environ.get("CODE_ZOV_WATCHER_BIN", ROOT / "build" / "worker" / "tools" / "watchexec"))
DIRECTORIES = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
WRITES = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000


def need_inotifywait() -> None:
    if shutil.which("inotifywait") is None:
        subprocess.run(["bash", "-c", f". {ROOT}/bench/lib.sh && need_package inotify-tools"], check=True)


def make_tree(root: Path) -> list[Path]:
    """DIRECTORIES directories, 20 per parent level; the leaves are where writes go."""
    dirs = []
    for n in range(DIRECTORIES):
        d = root / f"d{n // 400}" / f"e{(n // 20) % 20}" / f"f{n % 20}"
        d.mkdir(parents=True, exist_ok=True)
        dirs.append(d)
    return dirs


class Peer:
    """One watcher process; its output lines time-stamped as they arrive."""

    def __init__(self, name: str, argv: list[str], probes: list[Path], ready_line: bytes | None = None):
        self.name = name
        started = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines: "queue.Queue[tuple[float, bytes]]" = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if ready_line is not None:  # inotifywait says when its watches are set
            for line in self.proc.stderr:
                if ready_line in line:
                    break
        else:  # ours says nothing: markers seen in directories spread over the tree show it
            for probe in probes:
                self._probe(probe)
        self.start_seconds = time.perf_counter() - started
        self.drain()

    def _probe(self, directory: Path) -> None:
        for attempt in range(100000):
            marker = f".ready-{attempt}".encode()
            (directory / marker.decode()).write_text("")
            deadline = time.perf_counter() + 0.05
            while (left := deadline - time.perf_counter()) > 0:
                try:
                    if marker in self.lines.get(timeout=left)[1]:
                        return
                except queue.Empty:
                    break

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put((time.perf_counter(), line))

    def drain(self) -> None:
        while True:
            try:
                self.lines.get(timeout=0.3)
            except queue.Empty:
                return

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=20)


def measure(peer: Peer, dirs: list[Path], token: str) -> dict:
    """Writes WRITES new files across the leaves; latency of each file's first line."""
    written: dict[bytes, float] = {}
    first_line: dict[bytes, float] = {}
    started = time.perf_counter()
    for n in range(WRITES):
        path = dirs[n % len(dirs)] / f"{token}{n}.txt"
        written[str(path).encode()] = time.perf_counter()
        with open(path, "wb") as f:
            f.write(b"x")
    deadline = time.perf_counter() + 60
    names = {key.rsplit(b"/", 1)[1]: key for key in written}
    while len(first_line) < len(written) and time.perf_counter() < deadline:
        try:
            at, line = peer.lines.get(timeout=1)
        except queue.Empty:
            continue
        # Both print the path somewhere on the line; the file name is unique to one write.
        start = line.find(token.encode())
        if start < 0:
            continue
        end = start
        while end < len(line) and line[end:end + 4] != b".txt":
            end += 1
        key = names.get(line[start:end + 4])
        if key is not None and key not in first_line:
            first_line[key] = at
    ended = max(first_line.values(), default=time.perf_counter())
    latencies = sorted(first_line[k] - written[k] for k in first_line)
    return {
        "seen": len(first_line),
        "p50_ms": 1000 * latencies[len(latencies) // 2] if latencies else float("nan"),
        "p99_ms": 1000 * latencies[int(len(latencies) * 0.99)] if latencies else float("nan"),
        "lines_per_s": len(first_line) / (ended - started) if ended > started else float("nan"),
    }


def main() -> None:
    if not os.access(WATCHER, os.X_OK):
        sys.exit(f"no watcher at {WATCHER} (build it: cmake --build build --target file_watcher)")
    need_inotifywait()
    with tempfile.TemporaryDirectory() as work:
        root = Path(work) / "tree"
        dirs = make_tree(root)
        results = {}
        ours = Peer("watcher", [str(WATCHER), "--only-emit-events", "--emit-events-to=json-stdio", "--poll=1000ms",
                                "--watch", str(root)], dirs[::1000] + [dirs[-1]])
        results["watcher"] = {"start_s": ours.start_seconds, **measure(ours, dirs, "w")}
        ours.stop()
        theirs = Peer("inotifywait", ["inotifywait", "-m", "-r", "-e", "create,modify,delete,move",
                                      "--format", "%e %w%f", str(root)], [], ready_line=b"Watches established")
        results["inotifywait"] = {"start_s": theirs.start_seconds, **measure(theirs, dirs, "i")}
        theirs.stop()
    print(f"{DIRECTORIES} directories, {WRITES} writes")
    for name, r in results.items():
        print(f"  {name:12} start {r['start_s']:.3f} s  seen {r['seen']}  p50 {r['p50_ms']:.2f} ms  "
              f"p99 {r['p99_ms']:.2f} ms  {r['lines_per_s']:.0f} lines/s")
    w, i = results["watcher"], results["inotifywait"]
    print(f"  ratios (watcher / inotifywait): start {w['start_s'] / i['start_s']:.2f}  "
          f"p50 {w['p50_ms'] / i['p50_ms']:.2f}  p99 {w['p99_ms'] / i['p99_ms']:.2f}  "
          f"throughput {i['lines_per_s'] / w['lines_per_s']:.2f}")


if __name__ == "__main__":
    main()
