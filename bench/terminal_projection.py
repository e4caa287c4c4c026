#!/usr/bin/python3
"""Terminal screen projection over a generated log of text, SGR colours and cursor motion: the first
checkpoint (a full replay of the log), growth read as deltas (MB/s), encoding a checkpoint with 5,000
history lines, and peak RSS; beside pyte fed the same bytes and a tmux pane painting them. Each
subject runs in a process of its own so that its peak RSS is its own. Ratios above 1 mean the other
takes that many times as long (or as much memory) as the projection.

Run from the repository root: /usr/bin/python3 bench/terminal_projection.py [megabytes]
(pyte takes some minutes over the default 100 MB.)
"""

import asyncio
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

MEGABYTES = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 100
COLUMNS, LINES = 80, 24


def generate(path: Path, size: int) -> None:
    rng = random.Random(1)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"zov", b"terminal", b"projection", b"screen"]
    pieces = []
    for i in range(4096):
        line = b" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12)))
        kind = i % 8
        if kind == 0:
            line = b"\x1b[1;3%dm%s\x1b[0m" % (rng.randrange(8), line)
        elif kind == 1:
            line = b"\x1b[38;5;%dm%s\x1b[39m \x1b[48;2;10;20;%dmbg\x1b[49m" % (rng.randrange(256), line, rng.randrange(256))
        elif kind == 2:
            line = b"\x1b[%d;%dH\x1b[K%s\x1b[24;1H" % (rng.randrange(1, 24), rng.randrange(1, 40), line)
        elif kind == 3:
            line = b"\r" + line + b"\x1b[5D\x1b[2P\x1b[A\x1b[B"
        pieces.append(line + b"\r\n")
    block = b"".join(pieces)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def subject_projection(log: Path, growth: Path) -> dict:
    from app.apps.code_zov.terminal_log_io import open_log
    from app.libs.terminal_runtime.screen_parser import create_screen
    from app.libs.terminal_runtime.screen_projection import (
        TerminalScreenProjectionRegistry,
        _screen_checkpoint_ansi,
    )

    work = log.with_name("projected.log")
    shutil.copyfile(log, work)
    registry = TerminalScreenProjectionRegistry(log_opener=open_log)

    async def run():
        started = time.perf_counter()
        await registry.checkpoint("bench", work, columns=COLUMNS, lines=LINES)
        first = time.perf_counter() - started
        added = growth.read_bytes()
        with open(work, "ab") as f:
            f.write(added)
        started = time.perf_counter()
        while (await registry.consume_growth("bench")).deltas:
            pass
        return first, len(added) / (time.perf_counter() - started) / 1e6

    first, growth_rate = asyncio.run(run())
    screen, stream = create_screen(COLUMNS, LINES, 5000)
    stream.feed(b"".join(b"history line %d \x1b[32mgreen\x1b[0m and more text\r\n" % i for i in range(5100)))
    started = time.perf_counter()
    _screen_checkpoint_ansi(screen)
    encode = time.perf_counter() - started
    return {"first": first, "growth": growth_rate, "encode": encode, "rss": peak_rss_mb()}


def subject_pyte(log: Path, growth: Path) -> dict:
    import pyte

    screen = pyte.HistoryScreen(COLUMNS, LINES, history=5000)
    stream = pyte.ByteStream(screen)
    started = time.perf_counter()
    with open(log, "rb") as f:
        while chunk := f.read(65536):
            stream.feed(chunk)
    first = time.perf_counter() - started
    added = growth.read_bytes()
    started = time.perf_counter()
    for i in range(0, len(added), 65536):
        stream.feed(added[i:i + 65536])
    return {"first": first, "growth": len(added) / (time.perf_counter() - started) / 1e6,
            "rss": peak_rss_mb()}


FEEDER = r"""
import os, sys, time, tty
tty.setraw(0)
with open(sys.argv[1], 'rb') as f:
    while chunk := f.read(65536):
        view = memoryview(chunk)
        while view:
            view = view[os.write(1, view):]
os.write(1, b'\x1b[5n')
reply = b''
while not reply.endswith(b'\x1b[0n'):
    reply += os.read(0, 1)
open(sys.argv[2], 'w').close()
time.sleep(3600)
"""


def subject_tmux(log: Path, growth: Path) -> dict:
    directory = log.parent
    feeder = directory / "feeder.py"
    feeder.write_text(FEEDER)
    config = directory / "tmux.conf"
    config.write_text("set -g history-limit 5000\nset -g status off\n")
    socket = f"zov-bench-{os.getpid()}"
    done = directory / "tmux.done"
    started = time.perf_counter()
    subprocess.run(["tmux", "-L", socket, "-f", str(config), "new-session", "-d", "-x", str(COLUMNS),
                    "-y", str(LINES), f"/usr/bin/python3 {feeder} {log} {done}"], check=True)
    try:
        while not done.exists():
            time.sleep(0.01)
        first = time.perf_counter() - started
        server = subprocess.run(["tmux", "-L", socket, "display", "-p", "#{pid}"], capture_output=True,
                                text=True, check=True).stdout.strip()
        status = Path(f"/proc/{server}/status").read_text()
        rss = int(next(line for line in status.splitlines() if line.startswith("VmHWM")).split()[1]) / 1024
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
    return {"first": first, "rss": rss}


def run_subject(name: str, log: Path, growth: Path) -> dict:
    result = subprocess.run([sys.executable, __file__, "--subject", name, str(log), str(growth)],
                            capture_output=True, text=True, check=True, cwd=ROOT)
    return json.loads(result.stdout)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--subject":
        name, log, growth = sys.argv[2], Path(sys.argv[3]), Path(sys.argv[4])
        print(json.dumps(globals()["subject_" + name](log, growth)))
        return
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "shell.log"
        growth = Path(directory) / "growth.log"
        generate(log, MEGABYTES * 1024 * 1024)
        generate(growth, max(MEGABYTES // 10, 1) * 1024 * 1024)
        size = log.stat().st_size / 1e6
        ours = run_subject("projection", log, growth)
        pyte = run_subject("pyte", log, growth)
        tmux = run_subject("tmux", log, growth) if shutil.which("tmux") else None
    print(f"log: {size:.0f} MB, {COLUMNS}x{LINES}, history 5000 lines")
    print(f"projection: first checkpoint {ours['first']:.1f} s ({size / ours['first']:.1f} MB/s), "
          f"growth {ours['growth']:.1f} MB/s, encoding 5000 history lines {ours['encode'] * 1000:.0f} ms, "
          f"peak RSS {ours['rss']:.0f} MB")
    print(f"pyte:       replay {pyte['first']:.1f} s, growth {pyte['growth']:.1f} MB/s, peak RSS {pyte['rss']:.0f} MB")
    print(f"  pyte / projection: replay time x{pyte['first'] / ours['first']:.2f}, "
          f"growth rate x{pyte['growth'] / ours['growth']:.2f}, peak RSS x{pyte['rss'] / ours['rss']:.2f}")
    if tmux is not None:
        print(f"tmux pane:  replay {tmux['first']:.1f} s, server peak RSS {tmux['rss']:.0f} MB")
        print(f"  tmux / projection: replay time x{tmux['first'] / ours['first']:.2f}, "
              f"peak RSS x{tmux['rss'] / ours['rss']:.2f}")


if __name__ == "__main__":
    main()
