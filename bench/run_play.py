#!/usr/bin/python3
"""Play through the real worker under zov-server, from a "/ui_ipc" client with an editor window
showing the file. One run, medians and p95 in ms, and their ratios to the bare way (above 1: Play
costs that many times more).

- Play to first output: from sending "ui.host.file.run" until the script's first output, for a
  profile running it with /usr/bin/python3, as Popen does (stopped between runs; the script stamps
  the monotonic clock as it prints)
  and for a file no profile owns (its first byte in "terminal:output" at a "/terminal" client);
  beside the script under `subprocess.Popen` (first byte on its pipe) and typed into a bare bash on a
  PTY of its own (`pty.fork`).
- Launch to URL-ready: Play on a `python3 -m http.server` profile until its reply (the reply comes
  once the URL answers), beside the same command started directly and polled with GET at the
  readiness wait's pauses (0.1 s doubling to 0.8 s), and polled every 10 ms as the floor.

Run from the repository root: /usr/bin/python3 bench/run_play.py [rounds]
(ZOV_SERVER_BIN picks the server binary; needs the built worker.)
"""

import json
import os
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from terminal_bench_support import (TerminalClient, bare_bash, code_app, end_bash, has_prompt,  # noqa: E402
                                    read_until, summary)

from editor_channel_support import EditorClient, UiClient  # noqa: E402
from run_target_support import free_port  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
CLIENT = "client_benchplay0001"
SCRIPT = "import os, sys, time\nopen(sys.argv[1], 'w').write(str(time.monotonic_ns()))\nprint('x', flush=True)\n"


class SnapshotAnswers:
    """The editor window answering every buffer snapshot request with its file (`path`) as it is on disk."""

    def __init__(self, editor):
        self.editor, self.answered, self.path = editor, 0, ""
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        import hashlib
        while True:
            with self.editor.changed:
                self.editor.changed.wait_for(lambda: len(self._asked()) > self.answered)
                asked = self._asked()[self.answered]
                self.answered += 1
            content = Path(self.path).read_bytes()
            self.editor.send({"jsonrpc": "2.0", "id": 9000 + self.answered, "method": "editor.save.snapshot.response",
                              "params": {"requestId": asked["requestId"], "path": self.path,
                                         "content": content.decode(), "base_sha256": hashlib.sha256(content).hexdigest()}})

    def _asked(self):
        return [m["params"] for m in self.editor.messages if m.get("method") == "editor.save.snapshot.request"]


def ms(ns):
    return ns / 1e6


def row(name, samples, base=None):
    p50, p95 = summary(samples)
    ratio = f"  {p50 / base[0]:6.2f} {p95 / base[1]:6.2f}" if base else ""
    print(f"{name:34} {p50:8.1f} {p95:8.1f}{ratio}")
    return p50, p95


def wait_file(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not path.exists() or not path.read_text():
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.002)
    return int(path.read_text())


def answered(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as reply:
            return reply.status != 404
    except OSError:
        return False


def direct_server(port, pauses):
    started = time.monotonic_ns()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    delay = 0.1
    while not answered(f"http://127.0.0.1:{port}/"):
        time.sleep(delay if pauses else 0.01)
        delay = min(delay * 2, 0.8)
    took = time.monotonic_ns() - started
    proc.kill()
    proc.wait()
    return took


def main():
    with code_app() as (url, debug, work, env):
        project = work / "project"
        stamp = work / "stamp"
        (project / "once.py").write_text(SCRIPT)
        (project / "free.py").write_text("")
        port = free_port()
        (project / ".code_zov").mkdir()
        (project / ".code_zov" / "run_profiles.json").write_text(json.dumps([
            {"profileId": "once", "runner": "custom", "include": ["once.py"], "exec": "/usr/bin/python3 once.py",
             "args": [str(stamp)], "saveDrafts": "none"},
            {"profileId": "web", "runner": "custom", "include": ["web.py"], "saveDrafts": "none",
             "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
             "sidebarUrl": f"http://127.0.0.1:{port}/"}]))
        (project / "web.py").write_text("")
        editor, ui = EditorClient(url, CLIENT), UiClient(url, CLIENT)
        answers = SnapshotAnswers(editor)

        def play(rel, **extra):
            answers.path = str(project / rel)
            editor.request("editor.open", {"path": str(project / rel)})
            time.sleep(0.2)  # the foreground record follows the open
            started = time.monotonic_ns()
            answer = ui.request("ui.host.file.run", {"path": str(project / rel), **extra})["result"]
            return started, answer

        profile, terminal_road, launch = [], [], []
        for _ in range(ROUNDS):
            stamp.unlink(missing_ok=True)
            started, answer = play("once.py")
            assert answer["ok"], answer
            profile.append(wait_file(stamp) - started)
            ui.request("ui.host.runProfile.stop", {"profileId": "once"})

        (project / "free.py").write_text("print('warm')\n")
        started, answer = play("free.py")  # nothing unsaved: run without a question
        assert answer["ok"], answer
        shell_id = answer["data"]["shell_id"]
        terminal = TerminalClient(url)
        terminal.registered(shellId=shell_id)
        for number in range(ROUNDS):
            needle = f"mark{number:04d}"
            (project / "free.py").write_text(f"print({needle!r})\n")
            started, answer = play("free.py")
            assert answer["ok"], answer
            terminal.wait_output(shell_id, needle.encode() + b"\r\n")
            terminal_road.append(time.monotonic_ns() - started)

        for _ in range(ROUNDS):
            started, answer = play("web.py")
            assert answer["ok"], answer
            launch.append(time.monotonic_ns() - started)
            ui.request("ui.host.runProfile.stop", {"profileId": "web"})
        for client in (terminal, editor, ui):
            client.close()

    popen, typed = [], []
    for _ in range(ROUNDS):
        started = time.monotonic_ns()
        proc = subprocess.Popen(["/usr/bin/python3", "-c", SCRIPT, str(work / "bare-stamp")], stdout=subprocess.PIPE)
        proc.stdout.read(1)
        popen.append(time.monotonic_ns() - started)
        proc.wait()
    bash_env = dict(os.environ, PS1="$ ")
    pid, fd = bare_bash(bash_env, work)
    read_until(fd, has_prompt)
    for number in range(ROUNDS):
        started = time.monotonic_ns()
        os.write(fd, f"/usr/bin/python3 -c \"print('bare{number:04d}')\"\n".encode())
        read_until(fd, lambda data, n=number: f"bare{n:04d}\r\n".encode() in data)
        typed.append(time.monotonic_ns() - started)
        read_until(fd, has_prompt)
    end_bash(pid, fd)
    paced = [direct_server(free_port(), True) for _ in range(ROUNDS)]
    floor = [direct_server(free_port(), False) for _ in range(ROUNDS)]

    print(f"{ROUNDS} rounds; ms{'':22}      p50      p95   ratio50 ratio95")
    print("Play to first output")
    bare = row("  subprocess.Popen", [ms(s) for s in popen])
    row("  python profile (script's stamp)", [ms(s) for s in profile], bare)
    pty_base = row("  typed into a bare bash", [ms(s) for s in typed])
    row("  unowned file, terminal:output", [ms(s) for s in terminal_road], pty_base)
    print("Launch to URL-ready")
    floor_row = row("  direct, polled every 10 ms", [ms(s) for s in floor])
    paced_row = row("  direct, readiness pauses", [ms(s) for s in paced], floor_row)
    row("  Play on the http.server profile", [ms(s) for s in launch], paced_row)


if __name__ == "__main__":
    main()
