"""Helpers of the state-file tests: scripts run as another user, and system-call traces of the
durable replacing of a file."""

import os
import subprocess
import textwrap
from pathlib import Path

from app.tests.worker_core.support import PYTHON, ROOT


def as_nobody(script: str, cwd) -> subprocess.CompletedProcess:
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c",
                           textwrap.dedent(script)], env={"PYTHONPATH": str(ROOT), "PATH": os.environ["PATH"]},
                          cwd=cwd, capture_output=True, text=True, timeout=60)


def traced(script: str, env: dict, trace: Path) -> list[str]:
    """Runs `script` under strace; its file system calls, one per line, blanks collapsed."""
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fsync,rename,renameat,renameat2,close",
                           "-o", str(trace), PYTHON, "-c", textwrap.dedent(script)],
                          env={**os.environ, **env, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return [" ".join(line.split()[1:]) for line in trace.read_text().splitlines()]


def assert_durable_replace(lines: list[str], temp_start: str, target: str) -> None:
    """The last write through a temporary file whose path begins with `temp_start`: the file is
    flushed, renamed over `target`, then the target's folder is flushed."""
    opened = [n for n, line in enumerate(lines) if line.startswith(f'openat(AT_FDCWD, "{temp_start}')]
    assert opened, (temp_start, lines)
    fd = lines[opened[-1]].rsplit("= ", 1)[1]
    temp = lines[opened[-1]].split('"')[1]
    rest = lines[opened[-1]:]
    order = [line for line in rest if line.startswith(("rename(", "renameat", "fsync("))]
    assert order[0] == f"fsync({fd}) = 0", order
    assert order[1].startswith(("rename(", "renameat")) and f'"{temp}"' in order[1] and f'"{target}"' in order[1]
    directory = [line for line in rest if line.startswith(f'openat(AT_FDCWD, "{os.path.dirname(target)}"')]
    assert directory, rest
    assert order[2] == f"fsync({directory[0].rsplit('= ', 1)[1]}) = 0", order
