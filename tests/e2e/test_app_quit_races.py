"""A quit of the code app that races a start of it, through the real server and worker: whatever the
order, the app ends with no worker or with one, and a worker that runs is the one the server lists,
serves, and is the one a later open finds. The page does what these clients do: it opens the app
again when its worker exits. As under a page, the worker has a child that outlives SIGTERM (an
interactive shell does), so the quit goes on for a while after the worker has gone."""

import threading
import time

import pytest

from apps_support import Api, EventStream, wait_for
from code_app_support import RuntimeDebug, requires_worker, start_code_app, start_debug_code_server, steady_workers
from editor_channel_support import EditorClient, make_active_project

pytestmark = requires_worker

ROUNDS = 4


@pytest.fixture
def code_server(server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "main.py").write_text("print('hello')\n")
    make_active_project(server_env, project)
    server = start_debug_code_server(server_env, workdir)
    server.project = project
    yield server
    if server.proc.poll() is None:
        server.stop()


def started_with_a_stubborn_child(server, api):
    start_code_app(api)
    RuntimeDebug(server, server.runtime_dir).eval(
        "import subprocess\nsubprocess.Popen(['sh', '-c', 'trap \"\" TERM; sleep 20'])\n")


def serves(server, api, home):
    """The one worker is listed, ready and answers an editor request."""
    wait_for(lambda: api.readiness("code_zov")["status"] == "ready", timeout=60)
    workers = steady_workers(server, api, home)
    assert len(workers["pids"]) == 1 and workers["listed"] == workers["shells"], workers
    assert api.readiness("code_zov")["shell_id"] == workers["listed"][0]
    editor = EditorClient(server.url, "client_quitrace0001")
    try:
        assert "result" in editor.request("editor.open", {"path": str(server.project / "main.py")})
    finally:
        editor.close()


def one_or_none(server, api, home):
    """No worker, or one the running list names."""
    workers = steady_workers(server, api, home)
    assert len(workers["pids"]) <= 1 and workers["listed"] == workers["shells"], workers


def test_an_open_sent_when_the_quit_ends_the_worker_leaves_one_tracked_worker(code_server, workdir):
    api = Api(code_server)
    home = workdir / "home"
    for _ in range(ROUNDS):
        started_with_a_stubborn_child(code_server, api)
        events = EventStream(code_server, "code_zov")
        try:
            events.until("apps_snapshot")
            # As the page does: the worker's exit is taken for a death and the app opened again.
            quitting = threading.Thread(target=lambda: api.post("/api/apps/code_zov/quit"))
            quitting.start()
            events.until("app_running_changed", timeout=30, match=lambda p: p.get("event_type") == "zez_shell_exited")
            assert api.post("/api/apps/code_zov/open", json={}).status_code == 200
            quitting.join(timeout=60)
        finally:
            events.close()
        one_or_none(code_server, api, home)
        # Opened once more, the app serves from one worker, the one listed.
        api.data(api.post("/api/apps/code_zov/open", json={}))
        serves(code_server, api, home)


def test_a_quit_and_opens_sent_together_leave_no_worker_or_one_tracked(code_server, workdir):
    api = Api(code_server)
    home = workdir / "home"
    for _ in range(ROUNDS):
        started_with_a_stubborn_child(code_server, api)
        done = threading.Event()
        opener = Api(code_server)

        def open_until_quit_answers():
            while not done.is_set():
                assert opener.post("/api/apps/code_zov/open", json={}).status_code == 200
                time.sleep(0.02)

        opening = threading.Thread(target=open_until_quit_answers)
        opening.start()
        try:
            api.post("/api/apps/code_zov/quit")
        finally:
            done.set()
            opening.join(timeout=60)
        one_or_none(code_server, api, home)
        api.data(api.post("/api/apps/code_zov/open", json={}))
        serves(code_server, api, home)
