"""What a long-running code app worker leaves in its logs, through the real server and worker: the
opens and saves of an editor window (watched by a UI client, so the edit tracker follows them) write
nothing at the default level, and its logs keep no more than velmor's bound (its standard output
log holds the pipe's frames, one batch per request), the oldest bytes cut as they grow past it."""

import hashlib

import pytest

from apps_support import Api, log_held, wait_for, worker_records
from code_app_support import requires_worker, start_code_app, start_debug_code_server
from editor_channel_support import EditorClient, UiClient, make_active_project
from ide_page_support import git_project

pytestmark = requires_worker

KEEP = 65536  # FRAMEWORK_SHELLS_KEEP_LOG_BYTES of the server, and so of its worker
ROUNDS = 300
# Lines a round may leave: none, so this is the patience for the few that may come of other work.
STRAY_BYTES = 4096


@pytest.fixture
def bounded(server_env, workdir):
    project = git_project(workdir / "proj", {"main.py": "print('hello')\n"})
    make_active_project(server_env, project)
    server = start_debug_code_server(dict(server_env, FRAMEWORK_SHELLS_KEEP_LOG_BYTES=str(KEEP)), workdir)
    server.project = project
    yield server
    if server.proc.poll() is None:
        server.stop()


def test_opens_and_saves_leave_the_workers_logs_within_their_bound(bounded, workdir):
    api = Api(bounded)
    start_code_app(api)
    [record] = worker_records(workdir / "home", "code_zov")
    ui = UiClient(bounded.url, "client_logbounduiwin")
    editor = EditorClient(bounded.url, "client_logboundedit1")
    try:
        path = str(bounded.project / "main.py")
        editor.request("editor.open", {"path": path})
        stderr_before, _, _ = log_held(record["stderr_log"])
        for number in range(ROUNDS):
            opened = editor.request("editor.open", {"path": path})["result"]
            saved = editor.request("editor.save", {"path": path, "content": f"print({number})\n",
                                                   "base_sha256": opened["base_sha256"]})["result"]
            assert saved["ok"] is True, saved
        assert (bounded.project / "main.py").read_text() == f"print({ROUNDS - 1})\n"
        assert hashlib.sha256((bounded.project / "main.py").read_bytes()).hexdigest() == saved["data"]["sha256"]
    finally:
        editor.close()
        ui.close()

    # What the worker wrote reaches its logs within the output's flush interval.
    def settled():
        stdout = log_held(record["stdout_log"])
        return stdout if stdout[0] > 2 * KEEP else None
    size, start, on_disk = wait_for(settled, timeout=30)
    # The pipe's frames went well past the bound; the log keeps its last bytes at their offsets.
    assert start > 0 and size - start <= KEEP + KEEP // 4 + 4096, (size, start)
    assert on_disk <= KEEP + KEEP // 4 + 4 * 4096, on_disk
    stderr_after, stderr_start, _ = log_held(record["stderr_log"])
    assert stderr_after - stderr_before < STRAY_BYTES, (stderr_before, stderr_after)
    assert stderr_after - stderr_start <= KEEP + KEEP // 4 + 4096
