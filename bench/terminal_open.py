#!/usr/bin/python3
"""A new terminal until its first prompt shows: "shell.create", registration and the first
"terminal:output" (or replay) holding bash's prompt, on the code app under zov-server; beside a tmux
window running the same login bash until `capture-pane` shows its prompt, and a bare `pty.fork` of
that bash as the floor. Prints median and p95 of each and the ratios (its median over ours: above 1,
ours is faster).

Run from the repository root: /usr/bin/python3 bench/terminal_open.py [rounds]
"""

import os
import subprocess
import sys
import time

from terminal_bench_support import (
    BASH, TerminalClient, bare_bash, code_app, end_bash, has_prompt, read_until, summary, tmux_server)

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20


def open_terminal(client: TerminalClient) -> float:
    began = time.perf_counter()
    created = client.request("shell.create")
    assert created["ok"], created
    shell_id = created["result"]["shell_id"]
    answer = client.register(shellId=shell_id)
    generation = answer["bind_generation"]

    def shown():
        history = next((data for data in client.of("terminal:history")
                        if data["bind_generation"] == generation), None)
        painted = (history or {}).get("checkpoint_ansi", "").encode() + client.output(shell_id)
        return history is not None and has_prompt(painted)

    client.wait(shown)
    took = time.perf_counter() - began
    assert client.request("shell.destroy", shell_id=shell_id)["ok"]
    return took


def tmux_window(tmux: list[str], env: dict, cwd: str) -> float:
    began = time.perf_counter()
    subprocess.run([*tmux, "new-window", "-t", "b:", "-n", "w", "-c", cwd, *BASH], env=env, check=True)
    while not has_prompt(subprocess.run([*tmux, "capture-pane", "-p", "-t", "b:w"], env=env, check=True,
                                        capture_output=True).stdout.rstrip(b"\n")):
        pass
    took = time.perf_counter() - began
    subprocess.run([*tmux, "kill-window", "-t", "b:w"], env=env, check=True)
    return took


def bare(env: dict, cwd) -> float:
    began = time.perf_counter()
    pid, fd = bare_bash(env, cwd)
    read_until(fd, has_prompt)
    took = time.perf_counter() - began
    end_bash(pid, fd)
    return took


def main():
    with code_app() as (url, _debug, work, env):
        shell_env = dict(env, TERM="xterm-256color")
        client = TerminalClient(url)
        try:
            ours = [open_terminal(client) for _ in range(ROUNDS)]
        finally:
            client.close()
        with tmux_server(work, shell_env) as tmux:
            windows = [tmux_window(tmux, shell_env, str(work / "project")) for _ in range(ROUNDS)]
        floor = [bare(shell_env, work / "project") for _ in range(ROUNDS)]
    rows = [("terminal (create, register, prompt)", ours), ("tmux window until capture-pane", windows),
            ("bare pty.fork of bash", floor)]
    ours_median, _ = summary(ours)
    print(f"{'new terminal to first prompt':40} {'median ms':>10} {'p95 ms':>10} {'it / ours (median)':>20}")
    for name, samples in rows:
        median, p95 = summary(samples)
        print(f"{name:40} {median * 1000:10.1f} {p95 * 1000:10.1f} {median / ours_median:20.2f}")


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)) + "/..")
    main()
