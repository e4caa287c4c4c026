"""Helpers of the worker core tests: a bridge that records what the app hands the worker, a domain
loop to run coroutines on, and a runner of scripts in their own interpreter (the native worker's
state is per process)."""

import asyncio
import json
import os
import subprocess
import textwrap
import threading
from pathlib import Path

from app.tests.libs.pipe_support import WAIT, DomainLoop

ROOT = Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


class RecordingBridge:
    """Stands in for the worker's Bridge: keeps every socket operation and pipe envelope."""

    def __init__(self, fail_socket_op: Exception | None = None) -> None:
        self.ops: list[dict] = []
        self.sent: list[dict] = []
        self.fail_socket_op = fail_socket_op
        self._changed = threading.Condition()

    def socket_op(self, operation):
        if self.fail_socket_op is not None:
            raise self.fail_socket_op
        with self._changed:
            self.ops.append(operation)
            self._changed.notify_all()

    def pipe_send(self, envelope):
        with self._changed:
            self.sent.append(envelope)
            self._changed.notify_all()

    def wait_sent(self, count: int) -> list[dict]:
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.sent) >= count, WAIT), self.sent
            return list(self.sent)


class Loop(DomainLoop):
    """A domain loop that also runs coroutines to completion for the test."""

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(WAIT)


def run_child(script: str, *, env: dict | None = None, timeout: float = 60, cwd=None) -> subprocess.CompletedProcess:
    """Runs `script` in a fresh interpreter with the repository on its path; its own state, its own
    exit. `env` is added to a copy of this process's environment."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = str(ROOT)
    full_env.update(env or {})
    return subprocess.run([PYTHON, "-c", textwrap.dedent(script)], env=full_env, cwd=cwd or ROOT,
                          capture_output=True, text=True, timeout=timeout)


def json_lines(text: str, prefix: str = "") -> list:
    """The JSON values of the lines of `text` that begin with `prefix` (prefix removed)."""
    return [json.loads(line[len(prefix):]) for line in text.splitlines() if line.startswith(prefix)]


def home_env(tmp_path: Path) -> dict:
    """An environment whose product directories all lie under `tmp_path`."""
    return {
        "HOME": str(tmp_path / "home"),
        "ZOV_DATA_HOME": str(tmp_path / "data"),
        "ZOV_CONFIG_HOME": str(tmp_path / "config"),
        "ZOV_CACHE_HOME": str(tmp_path / "cache"),
        "ZOV_RUNTIME_HOME": str(tmp_path / "runtime"),
    }


__all__ = ["ROOT", "PYTHON", "WAIT", "Loop", "RecordingBridge", "home_env", "json_lines", "run_child"]
