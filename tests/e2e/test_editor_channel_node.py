"""The editor channel with the npm socket.io-client (`editor_node.js`, frames from `@msgpack/msgpack`)
through the server's proxy to the real worker, over both socket.io paths, WebSocket and polling."""

import hashlib

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import EditorClient, NodeEditor, make_active_project

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
PATHS = ("/api/app/code_zov/socket.io", "/api/app/code_zov/editor_ws/socket.io")
TRANSPORTS = ("websocket", "polling")


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "main.py").write_text("print('hello')\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project = debug_code_server.url, project
    clients = []

    def node(*args, **kwargs):
        made = NodeEditor(app.url, *args, **kwargs)
        clients.append(made)
        return made

    def python(*args, **kwargs):
        made = EditorClient(app.url, *args, **kwargs)
        clients.append(made)
        return made
    app.node, app.python = node, python
    yield app
    for made in clients:
        try:
            made.close()
        except Exception:
            pass


REFUSALS = [
    (A, None, "missing_rpc_codec"),  # no auth at all
    (A, "", "unsupported_rpc_codec"),
    (A, "MSGPACK-V1", "unsupported_rpc_codec"),
    (None, "msgpack-v1", "ConnectionRefusedError: client_identity_required"),
    ("client_BAD!", "msgpack-v1", "ConnectionRefusedError: client_identity_required"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_refusals_as_the_node_client_sees_them(app, transport):
    for client_id, codec, text in REFUSALS:
        assert app.node(client_id, codec=codec, transport=transport).refused() == text, (client_id, codec)


def test_the_snapshot_comes_first_on_every_path_transport_and_codec(app):
    for path in PATHS:
        for transport in TRANSPORTS:
            for codec in ("msgpack-v1", "msgpack-gzip-v1"):
                editor = app.node(A, codec=codec, path=path, transport=transport)
                first = editor.wait(lambda m: "method" in m)
                assert first["method"] == "editor.state.ssot" and first["params"]["clientInstanceId"] == A
                answer = editor.request("editor.preferences.get", {})
                assert answer["result"]["preferences"]["editor"]["theme"], (path, transport, codec)
                editor.close()


@pytest.mark.parametrize("transport, codec", [("websocket", "msgpack-gzip-v1"), ("polling", "msgpack-v1")])
def test_open_mirror_reopen_save(app, transport, codec):
    editor = app.node(A, codec=codec, transport=transport)
    editor.wait(lambda m: m.get("method") == "editor.state.ssot")
    path = str(app.project / "main.py")
    answer = editor.request("editor.open", {"path": path})
    assert "result" in answer, answer
    opened = answer["result"]
    disk = (app.project / "main.py").read_bytes()
    assert opened["content"] == disk.decode() and opened["base_sha256"] == hashlib.sha256(disk).hexdigest()
    assert editor.wait(lambda m: m.get("method") == "editor.file.opened")["params"]["content"] == disk.decode()
    base = opened["base_sha256"]
    assert editor.request("editor.mirror.publish", {"path": path, "content": "draft ✓", "base_sha256": base})[
        "result"] == {"ok": True}
    reopened = editor.request("editor.open", {"path": path})["result"]
    assert (reopened["content"], reopened["has_draft"]) == ("draft ✓", True)
    saved = editor.request("editor.save", {"path": path, "content": "draft ✓", "base_sha256": base})["result"]
    assert saved["ok"] is True and (app.project / "main.py").read_text() == "draft ✓"
    assert saved["data"]["sha256"] == hashlib.sha256("draft ✓".encode()).hexdigest()
    big = app.project / "big.txt"
    big.write_text("line of text\n" * 25_000)  # large replies come compressed in the gzip codec
    opened_big = editor.request("editor.open", {"path": str(big)})["result"]
    assert opened_big["content_sha256"] == hashlib.sha256(big.read_bytes()).hexdigest()
    assert opened_big["content"] == big.read_text()
    (app.project / "main.py").write_text("changed elsewhere")
    conflict = editor.request("editor.save", {"path": path, "content": "mine", "base_sha256": base})["result"]
    assert conflict["error"] == "BASE_MISMATCH" and (app.project / "main.py").read_text() == "changed elsewhere"


def test_a_clients_notifications_reach_both_its_windows_across_client_libraries(app):
    node_window = app.node(A, transport="polling")
    python_window, other = app.python(A), app.python(B)
    for editor in (node_window, python_window, other):
        editor.wait(lambda m: m.get("method") == "editor.state.ssot")
    assert node_window.request("editor.notify.publish", {"text": "from node"})["result"] == {"ok": True}
    for editor in (node_window, python_window):
        notice = editor.wait(lambda m: m.get("method") == "editor.notify")["params"]
        assert (notice["source_client"], notice["text"]) == (A, "from node")
    other.request("editor.preferences.get", {})
    assert other.notifications("editor.notify") == []
