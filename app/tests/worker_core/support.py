"""Helpers of the worker core tests: a bridge that records what the app hands the worker, a domain
loop to run coroutines on, and a runner of scripts in their own interpreter (the native worker's
state is per process)."""

import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import threading
from pathlib import Path

from app.apps.code_zov import core_write
from app.libs import durable_files
from app.tests.libs.pipe_support import WAIT, DomainLoop

ROOT = Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"


def stand_in_adapter_missing() -> str | None:
    """Why our adapter program cannot run here (it needs node and the packages `npm ci` installs),
    or none when it can."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (ROOT / "node_modules/@msgpack/msgpack/package.json").is_file():
        return "@msgpack/msgpack is not installed: run npm ci"
    return None


class RecordingBridge:
    """Stands in for the worker's Bridge: keeps every socket operation and pipe envelope, and the
    targets of its state-file writes, which it carries out as the worker does."""

    def __init__(self, fail_socket_op: Exception | None = None) -> None:
        self.ops: list[dict] = []
        self.sent: list[dict] = []
        self.persisted: list[str] = []
        self.fail_socket_op = fail_socket_op
        self._changed = threading.Condition()
        self.zez_urls: list[str] = []
        self._zez_stopped = threading.Event()

    def socket_op(self, operation):
        if self.fail_socket_op is not None:
            raise self.fail_socket_op
        with self._changed:
            self.ops.append(operation)
            self._changed.notify_all()

    # The velmor observer of a worker whose hub never answers: nothing to read until it is stopped.
    def zez_start(self, url):
        self.zez_urls.append(url)

    def zez_read(self):
        self._zez_stopped.wait()
        return None

    def zez_stop(self):
        self._zez_stopped.set()

    def pipe_send(self, envelope):
        with self._changed:
            self.sent.append(envelope)
            self._changed.notify_all()

    def persistence_read(self, path):
        with open(path, "rb") as file:
            return file.read()

    def persistence_write(self, path, payload, temporary_path, temporary_prefix, temporary_suffix):
        self.persisted.append(os.fspath(path))
        if temporary_path is not None:
            durable_files._replace_through(Path(path), payload, Path(temporary_path))
        else:
            durable_files._replace_unique(path, payload, temporary_prefix or os.path.basename(os.fspath(path)) + ".",
                                          temporary_suffix)

    def document_replace(self, dir_fd, name, temp_name, data, base_sha256, new_mode):
        return core_write._replace_in_folder(dir_fd, name, temp_name, data, base_sha256, new_mode)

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


def home_env(tmp_path: Path) -> dict:
    """An environment whose product directories all lie under `tmp_path`."""
    return {
        "HOME": str(tmp_path / "home"),
        "ZOV_DATA_HOME": str(tmp_path / "data"),
        "ZOV_CONFIG_HOME": str(tmp_path / "config"),
        "ZOV_CACHE_HOME": str(tmp_path / "cache"),
        "ZOV_RUNTIME_HOME": str(tmp_path / "runtime"),
    }


RESULTS_ENV = "ZOV_TEST_CHILD_RESULTS"


def child_results(completed: subprocess.CompletedProcess) -> list:
    """The values a child script reported with `report(...)` (see WORKER_PRELUDE)."""
    assert completed.returncode == 0, completed.stderr
    return [json.loads(line) for line in completed.reported.splitlines()]


# The start of every native worker child script: a recording bridge, `report` for results, and
# envelopes as the worker host hands them to `control`. Results go to a file of their own: the app's
# threads print to standard output, and an unbuffered print writes its text and its newline apart.
WORKER_PRELUDE = f"""
import json, os, sys, threading, time
from app.tests.worker_core.support import RecordingBridge

_results_path, _results_lock = os.environ["{RESULTS_ENV}"], threading.Lock()

def report(value):
    line = json.dumps(value, default=str) + "\\n"
    with _results_lock, open(_results_path, "a") as results:
        results.write(line)

def frame(kind="request", id="r-1", method="x.unknown", **fields):
    value = {{"jsonrpc": "2.0", "protocolVersion": 1, "kind": kind, "originNid": 1, "originName": "framework.tarnik"}}
    if id is not None:
        value["id"] = id
        value["correlationId"] = id
    if method is not None:
        value["method"] = method
    value.update(fields)
    return value
"""


def run_worker_child(tmp_path: Path, script: str, *, env: dict | None = None, timeout: float = 60):
    """Runs `script` after WORKER_PRELUDE in its own interpreter, with the product's directories
    under `tmp_path`; returns the completed process, what it reported in `reported`."""
    with tempfile.TemporaryDirectory(prefix="zov-child-") as scratch:
        results = Path(scratch) / "results.jsonl"
        results.touch()
        full_env = {**home_env(tmp_path), "ZV_APP_ID": "code_zov", "ZOV_RUNTIME_DEBUG": "0",
                    RESULTS_ENV: str(results)}
        full_env.update(env or {})
        completed = run_child(WORKER_PRELUDE + textwrap.dedent(script), env=full_env, timeout=timeout)
        completed.reported = results.read_text()
    return completed
