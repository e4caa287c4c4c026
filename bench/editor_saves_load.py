#!/usr/bin/python3
"""Saves under load: 50 editor windows (npm socket.io-client over WebSocket with the page's MessagePack
payloads, `editor_saves_windows.js`, 5 in each of 10 Node processes, each on a file of its own in a
git project), one UI client (so the edit tracker follows the edits) and
10 terminals whose shells stream output, through the server's proxy to the real worker; together the
windows save at RATE saves/s, paced, each answer awaited. Prints saves/s, p50/p99 of the save's
answer, the saves never answered and the windows cut off, beside two floors taken in the same run:
one window saving at the same rate with no terminals and no other window, and a plain atomic write
(temporary file, write, fsync, rename, directory fsync) of the same bytes; and the CPU time the
worker's domain loop spent while the windows saved, per save answered.

Run from the repository root: /usr/bin/python3 bench/editor_saves_load.py [rate] [seconds]
(ZOV_SERVER_BIN picks the server binary; needs the built worker; BENCH_TERMINALS=0 runs it without
the terminals.)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "terminal"))

PROCESSES = 10
WINDOWS_PER_PROCESS = 5
TERMINALS = int(os.environ.get("BENCH_TERMINALS", "10"))
LINES = 200  # 200 numbered lines a file, as a small source file
STREAM = "for i in $(seq 1 {rounds}); do seq 1 2000; sleep 0.05; done; echo stream-done"
# Evaluated on the worker's domain loop: that thread's CPU time so far, in seconds.
LOOP_CPU = "import time\nresult = time.thread_time()"


def text_of(number: int) -> str:
    return "".join(f"line {line} of save {number}\n" for line in range(LINES))


def percentiles(samples: list[float]) -> tuple[float, float]:
    ordered = sorted(samples)
    return statistics.median(ordered) * 1000, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000


def start_windows(url: str, project: Path, prefix: str, count: int, rate: float,
                  seconds: float) -> subprocess.Popen:
    """`count` windows in one Node process (`editor_saves_windows.js`), each saving its own file at
    `rate`; connected and with their files open once it printed "ready"."""
    child = subprocess.Popen(["node", str(HERE / "editor_saves_windows.js"), url, str(project), prefix, str(count),
                              str(rate), str(seconds), str(LINES)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if child.stdout.readline().strip() != "ready":
        child.kill()
        raise RuntimeError(f"the windows {prefix}* did not connect")
    return child


def go(children: list[subprocess.Popen]) -> list[dict]:
    """Starts the windows' saves; their outcomes: the answer times (None: never answered) and how many
    windows the server cut off."""
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    outcomes = []
    for child in children:
        line = child.stdout.readline()
        if not line:
            raise RuntimeError("a windows process failed")
        outcomes.append(json.loads(line))
    return outcomes


def direct_saves(path: Path, count: int) -> list[float]:
    from app.libs.durable_files import replace_file

    samples = []
    for number in range(count):
        data = text_of(number).encode()
        began = time.perf_counter()
        replace_file(path, data)
        samples.append(time.perf_counter() - began)
    return samples


def report(name: str, samples: list[float | None], seconds: float) -> None:
    answered = [sample for sample in samples if sample is not None]
    p50, p99 = percentiles(answered) if answered else (float("nan"), float("nan"))
    print(f"{name:44} {len(answered) / seconds:8.1f} {p50:8.2f} {p99:8.2f} {len(samples) - len(answered):10}",
          flush=True)


def main(rate: float, seconds: float) -> None:
    with tempfile.TemporaryDirectory(prefix="zov-bench-saves-") as folder:
        run(Path(folder), rate, seconds)


def run(work: Path, rate: float, seconds: float) -> None:
    from code_app_bench import code_app, git
    from conftest import base_env
    from editor_channel_support import UiClient, make_active_project
    from terminal_client import TerminalClient

    project = work / "project"
    project.mkdir()
    prefixes = [f"client_saves{p:02d}window" for p in range(PROCESSES)]
    for prefix in prefixes + ["client_floorwindow"]:
        for n in range(WINDOWS_PER_PROCESS):
            (project / f"{prefix}{n:04d}.txt").write_text(text_of(-1))
    git(project, "init", "-q")
    git(project, "add", "-A")
    git(project, "commit", "-qm", "files")
    make_active_project(base_env(work / "home"), project)
    with code_app(work) as (server, debug, _env):
        ui = UiClient(server.url, "client_benchuiwindow")
        print(f"{rate:g} saves/s asked for {seconds:g} s; {LINES}-line files; answer times in ms")
        print(f"{'':44} {'saves/s':>8} {'p50':>8} {'p99':>8} {'unanswered':>10}")
        floor = start_windows(server.url, project, "client_floorwindow", 1, rate, seconds)
        [outcome] = go([floor])
        floor.wait()
        report("floor: one window, no terminals", outcome["samples"], seconds)
        direct = direct_saves(work / "direct.txt", int(rate * seconds))
        print(f"{'floor: atomic write + fsync in python3':44} {'':8} {percentiles(direct)[0]:8.2f} "
              f"{percentiles(direct)[1]:8.2f}", flush=True)
        maker = TerminalClient(server.url)
        terminals = []
        for _ in range(TERMINALS):
            shell_id = maker.request("shell.create")["result"]["shell_id"]
            terminal = TerminalClient(server.url)
            terminal.emit("terminal:register", {"shellId": shell_id})
            terminals.append((terminal, shell_id))
        children = []
        try:
            for prefix in prefixes:
                children.append(start_windows(server.url, project, prefix, WINDOWS_PER_PROCESS,
                                              rate / PROCESSES / WINDOWS_PER_PROCESS, seconds))
            rounds = int((seconds + 10) / 0.05)
            for terminal, _ in terminals:
                terminal.type(STREAM.format(rounds=rounds) + "\r")
            time.sleep(1)  # the streams under way
            loop_cpu = debug.eval(LOOP_CPU)
            began = time.perf_counter()
            outcomes = go(children)
            took = time.perf_counter() - began
            loop_cpu = debug.eval(LOOP_CPU) - loop_cpu
            samples = [sample for outcome in outcomes for sample in outcome["samples"]]
            streamed = sum(len(terminal.output(shell_id)) for terminal, shell_id in terminals)
            report(f"{PROCESSES * WINDOWS_PER_PROCESS} windows, {TERMINALS} terminals streaming", samples, took)
            print(f"terminals streamed {streamed / 1e6:.1f} MB meanwhile; "
                  f"{sum(outcome['dropped'] for outcome in outcomes)} windows lost their connection", flush=True)
            answered = sum(sample is not None for sample in samples)
            print(f"domain loop CPU time per answered save: {loop_cpu * 1000 / max(answered, 1):.2f} ms "
                  f"({loop_cpu:.2f} s over {answered} saves)", flush=True)
        finally:
            for child in children:
                child.kill()
                child.wait()
            for terminal, _ in terminals:
                terminal.type("\x03")
                terminal.close()
            maker.close()
            ui.close()


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 100, float(sys.argv[2]) if len(sys.argv) > 2 else 20)
