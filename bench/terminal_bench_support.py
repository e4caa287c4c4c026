"""What the terminal benchmarks share: the code app started under zov-server with a project active,
a browser terminal client on "/terminal", a private tmux server, a bare bash on a PTY, and how a
prompt is recognised and timings summarised."""

import os
import pty
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from code_app_bench import ROOT, code_app as started_code_app

sys.path.insert(0, str(ROOT / "tests" / "e2e" / "terminal"))

from terminal_client import TerminalClient  # noqa: E402

ANSI = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07]*\x07|[()][0-9A-Za-z]|[=>])")
BASH = ["bash", "-l", "-i"]


def has_prompt(data: bytes) -> bool:
    # Screens drop trailing blanks, so the prompt's own blank is not looked for.
    return ANSI.sub(b"", data).rstrip(b" \r\n\x00").endswith((b"$", b"#"))


def summary(samples: list[float]) -> tuple[float, float]:
    """Median and 95th percentile."""
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]


@contextmanager
def code_app():
    """The code app under zov-server with a project folder active: (server url, runtime debug, work dir,
    environment of the app's shells)."""
    work = Path(tempfile.mkdtemp(prefix="zov-terminal-bench-"))
    (work / "project").mkdir()
    with started_code_app(work) as (server, debug, env):
        debug.eval("from app.apps.code_zov.stores import get_history_store\n"
                   f"get_history_store().set_active_project({str(work / 'project')!r})\n")
        yield server.url, debug, work, env


@contextmanager
def tmux_server(work: Path, env: dict, columns: int = 80, lines: int = 24):
    """A private tmux server with one detached session "b" of the given size; yields the tmux command."""
    tmux = ["tmux", "-S", str(work / "tmux.sock")]
    subprocess.run([*tmux, "new-session", "-d", "-s", "b", "-x", str(columns), "-y", str(lines)], env=env,
                   check=True)
    try:
        yield tmux
    finally:
        subprocess.run([*tmux, "kill-server"], env=env, capture_output=True)


def bare_bash(env: dict, cwd: Path) -> tuple[int, int]:
    """bash on a PTY of its own: (pid, master fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe(BASH[0], BASH, env)
    return pid, fd


def read_until(fd: int, done, timeout: float = 30) -> bytes:
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(data[-200:])
        if select.select([fd], [], [], left)[0]:
            data += os.read(fd, 65536)
    return data


def end_bash(pid: int, fd: int) -> None:
    os.close(fd)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)


__all__ = ["ANSI", "BASH", "TerminalClient", "bare_bash", "code_app", "end_bash", "has_prompt", "read_until",
           "summary", "tmux_server"]
