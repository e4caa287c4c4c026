#!/usr/bin/python3
"""Terminal output throughput and keystroke echo on the code app under zov-server.

Throughput: a terminal's bash writes SIZE bytes as fast as it can (`seq`, then colour-heavy lines)
until a connected socket.io-client holds the last delta (its `end_offset`); beside the same command
in a tmux pane (until `tmux wait-for` signals) and `cat` of the same bytes to a pipe. Echo: one
keystroke until its echo arrives as "terminal:output" (python3-socketio), beside a bare PTY's echo.
Prints MB/s and latencies with the ratios (its figure over ours for time, ours over its for
throughput: above 1, ours is faster).

Run from the repository root: /usr/bin/python3 bench/terminal_output.py [megabytes] [keystrokes]
"""

import os
import subprocess
import sys
import time
from pathlib import Path

from terminal_bench_support import (
    TerminalClient, bare_bash, code_app, end_bash, has_prompt, read_until, summary, tmux_server)

MEGABYTES = int(sys.argv[1]) if len(sys.argv) > 1 else 200
KEYSTROKES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
SIZE = MEGABYTES * 1000 * 1000
SIO_PATH = "/api/app/code_zov/socket.io"
WORKLOADS = {
    "seq": f"seq 1 100000000 | head -c {SIZE}",
    "colour lines": f"yes $'\\e[31mred \\e[1;32mgreen\\e[0m \\e[38;5;208morange\\e[0m plain text' | head -c {SIZE}",
}
MARKER = "END-$((6*7))"


def terminal_throughput(url: str, debug, shell_id: str, command: str) -> float:
    client = subprocess.Popen(["node", str(Path(__file__).with_name("terminal_output_client.js")), url, SIO_PATH,
                               shell_id, "END-42"], stdout=subprocess.PIPE, text=True)
    try:
        ready = client.stdout.readline().split()
        assert ready[0] == "ready", ready
        start = int(ready[1])
        began = time.perf_counter()
        debug.eval("from app.apps.code_zov import native_shells\n"
                   f"await (await native_shells.get_manager()).write_to_pty({shell_id!r}, "
                   f"{command + '; echo; echo ' + MARKER + chr(13)!r})\n")
        for line in client.stdout:
            words = line.split()
            if words and words[0] == "done":
                took = time.perf_counter() - began
                return (int(words[1]) - start) / took
            # A rebind notice (the hub's stream was renewed) is reported; the same shell is still followed.
            print(f"  during the run: {line.strip()}")
        raise RuntimeError("the terminal client ended before the marker")
    finally:
        client.kill()
        client.wait()


def tmux_throughput(tmux: list[str], env: dict, command: str) -> float:
    subprocess.run([*tmux, "new-window", "-t", "b:", "-n", "o", "bash", "--norc", "-i"], env=env, check=True)
    while not has_prompt(subprocess.run([*tmux, "capture-pane", "-p", "-t", "b:o"], env=env,
                                        capture_output=True).stdout):
        pass
    began = time.perf_counter()
    subprocess.run([*tmux, "send-keys", "-t", "b:o", f"{command}; {' '.join(tmux)} wait-for -S done", "Enter"],
                   env=env, check=True)
    subprocess.run([*tmux, "wait-for", "done"], env=env, check=True)
    took = time.perf_counter() - began
    subprocess.run([*tmux, "kill-window", "-t", "b:o"], env=env, check=True)
    return SIZE / took


def cat_throughput(work: Path, command: str) -> float:
    data = work / "bytes"
    subprocess.run(["bash", "-c", f"{command} > {data}"], check=True)
    began = time.perf_counter()
    with subprocess.Popen(["cat", str(data)], stdout=subprocess.PIPE) as cat:
        while cat.stdout.read(1 << 20):
            pass
    took = time.perf_counter() - began
    data.unlink()
    return SIZE / took


def terminal_echo(client: TerminalClient, shell_id: str) -> list[float]:
    samples = []
    for i in range(KEYSTROKES):
        key = "a" if i % 2 == 0 else "\x7f"
        seen = len(client.output(shell_id))
        began = time.perf_counter()
        client.type(key)
        client.wait(lambda: len(client.output(shell_id)) > seen)
        samples.append(time.perf_counter() - began)
    return samples


def bare_echo(env: dict, cwd: Path) -> list[float]:
    pid, fd = bare_bash(env, cwd)
    samples = []
    try:
        read_until(fd, has_prompt)
        for i in range(KEYSTROKES):
            began = time.perf_counter()
            os.write(fd, b"a" if i % 2 == 0 else b"\x7f")
            read_until(fd, bool)
            samples.append(time.perf_counter() - began)
    finally:
        end_bash(pid, fd)
    return samples


def main():
    results = {}
    with code_app() as (url, debug, work, env):
        shell_env = dict(env, TERM="xterm-256color")
        client = TerminalClient(url)
        try:
            shell_id, _ = client.registered()
            client.wait(lambda: has_prompt(client.output(shell_id)) or client.of("terminal:history"))
            echo = terminal_echo(client, shell_id)
        finally:
            client.close()
        for name, command in WORKLOADS.items():
            results[name] = [terminal_throughput(url, debug, shell_id, command)]
        with tmux_server(work, shell_env) as tmux:
            for name, command in WORKLOADS.items():
                results[name].append(tmux_throughput(tmux, shell_env, command))
        for name, command in WORKLOADS.items():
            results[name].append(cat_throughput(work, command))
        floor = bare_echo(shell_env, work / "project")
    print(f"{MEGABYTES} MB written by the shell      {'ours MB/s':>10} {'tmux MB/s':>10} {'cat MB/s':>10} "
          f"{'ours/tmux':>10} {'ours/cat':>10}")
    for name, (ours, tmux, cat) in results.items():
        print(f"{name:32} {ours / 1e6:10.1f} {tmux / 1e6:10.1f} {cat / 1e6:10.1f} {ours / tmux:10.2f} "
              f"{ours / cat:10.3f}")
    (p50, _), (floor50, _) = summary(echo), summary(floor)
    p99 = sorted(echo)[int(len(echo) * 0.99) - 1]
    floor99 = sorted(floor)[int(len(floor) * 0.99) - 1]
    print(f"keystroke echo ms: ours p50 {p50 * 1000:.2f} p99 {p99 * 1000:.2f}; bare PTY p50 {floor50 * 1000:.3f} "
          f"p99 {floor99 * 1000:.3f}; bare / ours p50 {floor50 / p50:.3f}")


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)) + "/..")
    main()
