"""Helpers of the document tests: child interpreters run as another user (`setpriv`) or under
`strace` with a fault injected at a system call, and a child held at such a call."""

import json
import os
import pwd
import subprocess
import tempfile
import textwrap
from pathlib import Path

from app.tests.worker_core.support import PYTHON, ROOT, WAIT

NOBODY = pwd.getpwnam("nobody")
AS_NOBODY = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}", "--clear-groups"]
RESULT = "RESULT "

# Every child script starts here: the repository importable, `report` for results.
PRELUDE = """
import json, os, sys
def report(value):
    sys.stdout.write("RESULT " + json.dumps(value) + "\\n")
    sys.stdout.flush()
"""


def child_env() -> dict:
    # No byte-code files: their writes would count among the system calls a fault is injected at.
    return {**os.environ, "PYTHONPATH": str(ROOT), "PYTHONDONTWRITEBYTECODE": "1"}


def child_argv(script: str, prefix: list[str] = ()) -> list[str]:
    return [*prefix, PYTHON, "-c", PRELUDE + textwrap.dedent(script)]


def run_script(script: str, prefix: list[str] = ()) -> subprocess.CompletedProcess:
    return subprocess.run(child_argv(script, prefix), env=child_env(), capture_output=True, text=True, timeout=WAIT)


def results(completed: subprocess.CompletedProcess) -> list:
    return [json.loads(line[len(RESULT):]) for line in completed.stdout.splitlines() if line.startswith(RESULT)]


def traced(inject: str, syscalls: str) -> list[str]:
    """An `strace` prefix that injects `inject` (e.g. "signal=SIGKILL:when=2") at `syscalls`."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscalls}", "-e", f"inject={syscalls}:{inject}"]


def shared_directory() -> Path:
    """A new directory that another user may enter (pytest's own are private to root)."""
    path = Path(tempfile.mkdtemp(prefix="zov-doc-", dir="/tmp"))
    path.chmod(0o755)
    return path


HOLD = """
import signal
def _hold(signum, frame):
    report({"held": True})
    sys.stdin.readline()
signal.signal(signal.SIGUSR1, _hold)
"""


class HeldChild:
    """A child script under `strace` that is held where SIGUSR1 is injected at a system call: its
    handler runs once the call returns, reports, and waits until the test lets it go on."""

    def __init__(self, script: str, syscalls: str, when: int) -> None:
        self.process = subprocess.Popen(child_argv(HOLD + textwrap.dedent(script), traced(f"signal=SIGUSR1:when={when}", syscalls)),
                                        env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def wait_held(self) -> None:
        line = self.process.stdout.readline()
        assert json.loads(line[len(RESULT):]) == {"held": True}, line + self.process.stderr.read()

    def resume(self) -> list:
        out, err = self.process.communicate("\n", timeout=WAIT)
        assert self.process.returncode == 0, err
        return [json.loads(line[len(RESULT):]) for line in out.splitlines() if line.startswith(RESULT)]
