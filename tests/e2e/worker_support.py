"""Driving the built code-zov-worker on its pipes, with python3-msgpack on the other end."""

import os
import queue
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import msgpack

import client_token
from conftest import ROOT, SERVER_BIN, TOKEN

WORKER_BIN = Path(os.environ.get("CODE_ZOV_WORKER_BIN", SERVER_BIN.parent.parent / "worker" / "code-zov-worker"))
APP_ROOT = Path(__file__).resolve().parent / "worker_app"
TAG = "[code-zov-worker] "

READINESS = {
    "jsonrpc": "2.0", "protocolVersion": 1, "kind": "notification", "method": "app.readiness",
    "originNid": 0, "originName": "code_zov", "targetNid": 1, "targetName": "framework.tarnik",
    "params": {"status": "ready", "phase": "serving"},
}


def worker_env(base, **extra):
    """A clean environment: no inherited ZOV_/ZV_/FRAMEWORK_SHELLS_/CODE_ZOV_/PYTHON settings (nor the
    test clients' node hook), a private HOME and velmor base directory under `base`, and the test
    run's token as the worker's own, which the test clients carry."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_", "CODE_ZOV_", "PYTHON", "VIRTUAL_ENV",
                                "WORKER_APP_", "FWSCHILD")) and k != "NODE_OPTIONS"}
    home = Path(base) / "home"
    home.mkdir(exist_ok=True)
    env.update({"HOME": str(home), "PATH": "/usr/bin:/bin",
                "FRAMEWORK_SHELLS_BASE_DIR": str(Path(base) / "velmor"),
                "FRAMEWORK_SHELLS_REPO_FINGERPRINT": "worker-test", "ZV_APP_WORKER_TOKEN": TOKEN})
    env.update({k: str(v) for k, v in extra.items()})
    return env


def foreign_python(base):
    """A python3 installation that would break the worker: its program fails, its standard library
    refuses to load."""
    prefix = base / "foreign"
    (prefix / "bin").mkdir(parents=True)
    for folder in ("lib-dynload", "site-packages"):
        (prefix / "lib" / "python3.11" / folder).mkdir(parents=True)
    program = prefix / "bin" / "python3"
    program.write_text("#!/bin/sh\nexit 1\n")
    program.chmod(0o755)
    (prefix / "lib" / "python3.11" / "os.py").write_text("raise ImportError('the foreign standard library')\n")
    return prefix


class Worker:
    """One worker process: frames from its stdout are collected by a thread, lines from its stderr
    by another."""

    def __init__(self, env, root=APP_ROOT, port=0, args=None, cwd=None):
        argv = [str(WORKER_BIN)] + ([str(root), str(port)] if args is None else list(args))
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.frames = queue.Queue()
        self.raw = bytearray()
        self.stderr_lines = []
        self._stderr_changed = threading.Condition()
        self._next_id = 0
        self._replies = {}
        self._reply_changed = threading.Condition()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=64 << 20)
        while True:
            chunk = self.proc.stdout.read1(1 << 16)
            if not chunk:
                self.frames.put(None)
                return
            self.raw.extend(chunk)
            unpacker.feed(chunk)
            for frame in unpacker:
                if isinstance(frame, dict) and "id" in frame and ("result" in frame or "error" in frame):
                    with self._reply_changed:
                        self._replies[frame["id"]] = frame
                        self._reply_changed.notify_all()
                else:
                    self.frames.put(frame)

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._stderr_changed:
                self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\n"))
                self._stderr_changed.notify_all()

    @property
    def stderr(self):
        return "\n".join(self.stderr_lines)

    def wait_line(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        with self._stderr_changed:
            while not any(text in line for line in self.stderr_lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no stderr line with {text!r}:\n{self.stderr}")
                self._stderr_changed.wait(left)
        return next(line for line in self.stderr_lines if text in line)

    def next_frame(self, timeout=30):
        try:
            return self.frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no frame within {timeout} s; stderr:\n{self.stderr}") from None

    def wait_ready(self, timeout=60):
        frame = self.next_frame(timeout)
        assert frame == READINESS, (frame, self.stderr)
        line = self.wait_line("native HTTP ready 127.0.0.1:", timeout)
        port = int(line.rsplit(":", 1)[1])
        client_token.admit(port, self.proc)  # its token is the test run's (worker_env)
        return port

    def send(self, value):
        self.proc.stdin.write(msgpack.packb(value, use_bin_type=True))
        self.proc.stdin.flush()

    def run(self, code, timeout=60, **fields):
        """Runs `code` inside the app (with `bridge` and `frame`); returns its `result` or raises
        AppError with what was raised there."""
        self._next_id += 1
        request_id = self._next_id
        self.send({"op": "exec", "id": request_id, "code": code, **fields})
        deadline = time.monotonic() + timeout
        with self._reply_changed:
            while request_id not in self._replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no reply to {code!r}; stderr:\n{self.stderr}")
                self._reply_changed.wait(left)
            reply = self._replies.pop(request_id)
        if "error" in reply:
            raise AppError(reply["error"], reply.get("trace", ""))
        return reply["result"]

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"worker did not exit; stderr:\n{self.stderr}") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.wait()
        time.sleep(0.05)
        return code

    def exit_lines(self):
        return [line for line in self.stderr_lines if line.startswith(TAG)]


class AppError(Exception):
    def __init__(self, error, trace):
        super().__init__(f"{error['type']}: {error['text']}")
        self.type = error["type"]
        self.text = error["text"]
        self.mro = error["mro"]
        self.errno = error.get("errno")
        self.filename = error.get("filename")
        self.strerror = error.get("strerror")
        self.trace = trace


def workdir():
    return tempfile.TemporaryDirectory(prefix="zov-worker-")
