"""The editor channel end to end: browser-like clients on "/rpc/editor" through the server's proxy
open and save files of the active project in the real worker."""

import hashlib
import os

import pytest
import socketio

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "main.py").write_text("print('hello')\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project = debug_code_server.url, project
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    clients = []

    def client(*args, **kwargs):
        made = EditorClient(app.url, *args, **kwargs)
        clients.append(made)
        return made
    app.client = client
    yield app
    for made in clients:
        made.close()


def test_open_and_save_a_file(app):
    editor = app.client(A)
    snapshot = editor.wait(lambda m: m.get("method") == "editor.state.ssot")["params"]
    assert snapshot["project"] == str(app.project) and snapshot["clientInstanceId"] == A
    path = str(app.project / "main.py")
    opened = editor.request("editor.open", {"path": path})["result"]
    disk = (app.project / "main.py").read_bytes()
    assert opened["content"] == disk.decode() and opened["base_sha256"] == hashlib.sha256(disk).hexdigest()
    assert editor.notifications("editor.file.opened")[0]["content"] == opened["content"]
    saved = editor.request("editor.save", {"path": path, "content": "print('saved')\n",
                                           "base_sha256": opened["base_sha256"]})["result"]
    assert saved["ok"] is True, saved
    assert (app.project / "main.py").read_text() == "print('saved')\n"
    assert saved["data"]["sha256"] == hashlib.sha256(b"print('saved')\n").hexdigest()
