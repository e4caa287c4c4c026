"""Fixtures that start the built zov-server as a real process."""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import client_token
from one_ahead import OneAheadScheduling

ROOT = Path(__file__).resolve().parents[2]
SERVER_BIN = Path(os.environ.get("ZOV_SERVER_BIN", ROOT / "build" / "server" / "zov-server"))

STARTED = re.compile(r"starting ZOV framework server bind_addresses=(\[[^\]]*\])")
PRINTED = re.compile(r"^Open (http://\S+) in a browser$")


client_token.install()
TOKEN = client_token.TOKEN
without_token = client_token.without_token
authorized = client_token.authorized


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "alone: timing or load that needs the whole machine; run in a serial pass after the parallel one")
    config.addinivalue_line("markers", "long: runs for most of a minute or more; started first, so the parallel pass ends sooner")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)  # stable: the rest keep their order


@pytest.hookimpl(tryfirst=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") == "load":
        return OneAheadScheduling(config, log)


@pytest.fixture(scope="session", autouse=True)
def shared_chromium():
    """One chromium for the page scenarios this test process runs (browser/browser_server.mjs), which
    each connect to through ZOV_E2E_CHROMIUM where each launched one of its own."""
    if not Path("/usr/bin/chromium").exists():
        yield
        return
    server = subprocess.Popen([shutil.which("node") or "node", str(ROOT / "tests/e2e/browser/browser_server.mjs")],
                              cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    endpoint = server.stdout.readline().strip()
    assert endpoint.startswith("ws://"), "the shared chromium did not start"
    os.environ["ZOV_E2E_CHROMIUM"] = endpoint
    try:
        yield
    finally:
        del os.environ["ZOV_E2E_CHROMIUM"]
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()


def pytest_runtest_logreport(report):
    """With ZOV_E2E_DURATIONS set, each test's call time is appended to that file, so the parallel
    and the serial pass can be ranked together."""
    path = os.environ.get("ZOV_E2E_DURATIONS")
    # Under xdist the controller gets every report again: only it writes.
    if path and report.when == "call" and "PYTEST_XDIST_WORKER" not in os.environ:
        with open(path, "a") as out:
            out.write(f"{report.duration:.2f} {report.nodeid}\n")


def base_env(home):
    """A server's clean environment: no inherited ZOV_/FRAMEWORK_SHELLS_ settings (nor the test
    clients' node hook), a private HOME, and the test run's connection token, which the clients carry."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZOV_", "ZV_", "FRAMEWORK_SHELLS_", "XDG_", "SPDLOG_")) and k != "NODE_OPTIONS"}
    env.update({"HOME": str(home), "NO_COLOR": "1", "ZOV_SERVER_TOKEN": TOKEN})
    return env


class Server:
    """A started server whose stdout (into `lines`) and stderr are read all along: a pipe left unread
    fills with its log, and the server's next log write would block every thread that logs.
    `token`: its connection token (None with the check off)."""

    def __init__(self, proc, port, lines, token=None):
        self.proc = proc
        self.port = port
        self.lines = lines
        self.token = token
        self.printed_url = None  # what the server told the person to open
        self._errors = []
        self._reading = threading.Event()
        self._reading.set()
        self._readers = [threading.Thread(target=_collect, args=(stream, into, ends, gate), daemon=True)
                         for stream, into, ends, gate in ((proc.stdout, lines, False, self._reading),
                                                          (proc.stderr, self._errors, True, None))]
        for reader in self._readers:
            reader.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def cookie(self):
        """The cookie a browser holds after opening the printed URL."""
        return f"zov-token-{self.port}={self.token}"

    @contextlib.contextmanager
    def stdout_unread(self):
        """Stops reading the server's stdout for the block (beyond what the reader has buffered)."""
        self._reading.clear()
        try:
            yield
        finally:
            self._reading.set()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Signals the server and waits for its exit and the end of its output; (exit code, stderr)."""
        deadline = time.monotonic() + timeout
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
            for reader in self._readers:
                reader.join(max(0.0, deadline - time.monotonic()))
                if reader.is_alive():
                    raise subprocess.TimeoutExpired(self.proc.args, timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode, "".join(self._errors)


def _collect(stream, into, keep_ends, gate=None):
    for line in stream:
        into.append(line if keep_ends else line.rstrip("\n"))
        if gate is not None:
            gate.wait()


def start_server(env, cwd, timeout=20, wrapper=(), command=None):
    """Starts the server and waits for its start line; returns a Server with the bound port.
    `wrapper` is a command that execs the server last (setpriv, unshare ...), keeping its pid;
    `command` runs in place of the server's binary, a script that execs it last (scripts/start).
    Unless `env` names a token or turns the check off, the server takes the test run's token."""
    if "ZOV_SERVER_TOKEN" not in env and "ZOV_SERVER_AUTH" not in env:
        env = {**env, "ZOV_SERVER_TOKEN": TOKEN}
    # An empty ZOV_SERVER_TOKEN: the server keeps its own in the runtime directory; the clients do not know it.
    token = None if env.get("ZOV_SERVER_AUTH", "").strip().lower() == "none" else env.get("ZOV_SERVER_TOKEN")
    proc = subprocess.Popen([*wrapper, *(command or [str(SERVER_BIN)])], env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.monotonic() + timeout
    port = None
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            out, err = proc.communicate()
            raise AssertionError(f"server exited early ({proc.returncode}): {err}")
        lines.append(line.rstrip("\n"))
        match = STARTED.search(line)
        if match:
            first = match.group(1).strip("[]").split(",")[0].strip().strip('"')
            port = int(first.rsplit(":", 1)[1])
        elif port is not None and PRINTED.match(line):
            # The URL to open follows the start line: the server is up.
            wait_until_serving(port)
            if token == TOKEN:
                client_token.admit(port, proc)
            server = Server(proc, port, lines, token)
            server.printed_url = PRINTED.match(line).group(1)
            return server
    proc.kill()
    raise AssertionError("server did not start in time: " + "\n".join(lines))


def wait_until_serving(port, host="127.0.0.1"):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server port never accepted a connection")


def ipv6_loopback_available():
    """Whether this machine's loopback has IPv6 (::1 can be bound)."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="zov-e2e-") as d:
        path = Path(d)
        (path / "home").mkdir()
        (path / "project").mkdir()
        yield path


@pytest.fixture
def server_env(workdir):
    env = base_env(workdir / "home")
    env["ZOV_SERVER_PORT"] = "0"
    return env


@pytest.fixture
def server(server_env, workdir):
    srv = start_server(server_env, workdir / "project")
    yield srv
    if srv.proc.poll() is None:
        srv.stop()
