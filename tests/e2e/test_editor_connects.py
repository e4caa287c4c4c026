"""New editor windows open while other windows save: every one gets "/rpc/editor" connected within
its client's own wait, whole processes of them starting together, through the server's proxy to the
code app's real worker. More connects come at once than the worker lets into the app at a time;
the rest wait their turn rather than being refused."""

import json
import os
import queue
import subprocess
import threading
from pathlib import Path

import pytest
from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import SavingEditors, make_active_project

pytestmark = requires_worker

HERE = Path(__file__).resolve().parent
SAVERS = 20
PROCESSES = 10
WINDOWS_PER_PROCESS = 5
CONNECT_WAIT = 5  # the client's own wait for the namespace
WAIT = 120


@pytest.fixture
def app(code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    code_server.project = project
    return code_server


class Windows:
    """One process of editor windows opening together (`editor_connects_client.py`): the outcome of
    each, read on a thread of its own so that a client stuck for good fails the test."""

    def __init__(self, app, number):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "editor_connects_client.py"), app.url, f"client_window{number:04d}",
             str(WINDOWS_PER_PROCESS), "websocket", str(CONNECT_WAIT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=str(HERE)))
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True).start()

    def outcomes(self):
        try:
            return [json.loads(self.lines.get(timeout=WAIT)) for _ in range(WINDOWS_PER_PROCESS)]
        except queue.Empty:
            raise AssertionError("a window process told nothing") from None

    def close(self):
        try:
            self.proc.communicate("close\n", timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def test_fifty_editor_windows_all_connect_while_twenty_others_save(app):
    saving = SavingEditors(app.url, app.project, SAVERS)
    processes = []
    try:
        saved_before = sum(saving.saves)
        processes = [Windows(app, n) for n in range(PROCESSES)]
        windows = [outcome for process in processes for outcome in process.outcomes()]
        saved_during = sum(saving.saves) - saved_before
    finally:
        for process in processes:
            process.close()
        saving.stop()
    assert saving.failures == [] and saved_during > 0, (saving.failures, saving.saves)
    assert [window for window in windows if not window["connected"]] == []
    assert len({window["client"] for window in windows}) == PROCESSES * WINDOWS_PER_PROCESS
