"""Host file open and save over the real editor open and save services and runtime hub: the open
event the client's editor room receives, and a save whose buffer snapshot the editor answers."""

import hashlib
import os
import threading

import pytest

from app.apps.code_zov.host import file_ops_backend as backend
from app.apps.code_zov.monaco_editor import editor_ws
from app.tests.host.support import CLIENT, make_project
from app.tests.libs.pipe_support import WAIT

ROOM = f"code_zov:client:{CLIENT}"


@pytest.fixture
def project(tmp_path, app_env):
    path = make_project(tmp_path, history=app_env)
    app_env.set_active_project(path)
    os.mkdir(os.path.join(path, "src"))
    with open(os.path.join(path, "src", "a.py"), "w") as file:
        file.write("print('a')\n")
    return path


def opened_events(sockets) -> list[dict]:
    return [op["data"]["params"] for op in sockets.emits()
            if op["namespace"] == "/rpc/editor" and op["room"] == ROOM
            and op["data"].get("method") == "editor.file.opened"]


def open_file(domain, data, **keywords):
    return domain.run(backend.handle_host_open_request(data, source_name=CLIENT, request_prefix="ui_open", **keywords))


def test_open_by_relative_path_reaches_the_clients_editor(project, domain, sockets):
    result = open_file(domain, {"rel": "src/a.py", "request_id": 17})
    target = os.path.join(project, "src", "a.py")
    assert result == {"ok": True, "request_id": "17", "path": target, "rel": "src/a.py"}
    [event] = opened_events(sockets)
    assert event["content"] == "print('a')\n" and event["request_id"] == "17" and event["path"] == target


@pytest.mark.parametrize("data, expected", [
    ({"path": "", "abs": "{p}/src/a.py"}, "{p}/src/a.py"),
    ({"file": "src/../src/a.py"}, "{p}/src/a.py"),
    ({"path": "  src/a.py  "}, "{p}/src/a.py"),
])
def test_path_aliases(project, domain, sockets, data, expected):
    data = {key: value.format(p=project) for key, value in data.items()}
    assert open_file(domain, data)["path"] == expected.format(p=project)


@pytest.mark.parametrize("data, message", [
    ({"path": "   ", "abs": "src/a.py"}, "^missing path$"), ({}, "^missing path$"),
    ({"rel": "src"}, "^target is a directory$"), ({"rel": "src/none.py"}, "^target does not exist$"),
])
def test_open_refusals_emit_nothing(project, domain, sockets, data, message):
    with pytest.raises(OSError if "target" in message else ValueError, match=message):
        open_file(domain, data)
    assert opened_events(sockets) == []


@pytest.mark.parametrize("line, expected", [
    (12, 12), ("12", 12), (0, None), (-3, None), ("12a", None), ("-3", None), (1.5, None), (None, None), (True, None),
])
def test_open_line(line, expected):
    payload = backend._open_payload({"line": line}, target=backend._resolved("/p/a"), rel="a", source_name="me")
    assert payload.get("line") == expected and ("line" in payload) is (expected is not None)


@pytest.mark.parametrize("data, present", [
    ({"focus": "true"}, {}), ({"focus": False}, {"focus": False}), ({"scrollY": None}, {"scrollY": None}),
    ({"scroll_to_top": True, "place_cursor": 0}, {"place_cursor": 0, "scroll_to_top": True}),
])
def test_open_focus_and_copied_keys(data, present):
    payload = backend._open_payload(data, target=backend._resolved("/p/a"), rel="a", source_name="me")
    assert list(payload)[:5] == ["rel", "path", "column", "source", "conversation_id"]
    assert {key: payload[key] for key in list(payload)[5:]} == present
    assert payload["source"] == "me"


def test_a_file_outside_the_project_goes_to_the_sidebar(project, tmp_path, domain, sockets, monkeypatch):
    outside = tmp_path / "elsewhere.txt"
    outside.write_text("x")
    handed = []

    async def external(**fields):
        handed.append(fields)

    from app.apps.code_zov.host import external_document_backend
    monkeypatch.setattr(external_document_backend, "open_external_document", external)
    result = open_file(domain, {"path": "../elsewhere.txt"}, external_source_context={"clientId": "c"},
                       external_requester_app_id="file_explorer")
    assert result["rel"] == "" and result["surface"] == "sidebar" and result["path"] == str(outside)
    assert handed[0]["source_context"] == {"clientId": "c"} and handed[0]["requester_app_id"] == "file_explorer"
    assert opened_events(sockets) == []


def test_without_active_project_paths_resolve_against_the_explorer_root(project, app_env, domain, sockets):
    from app.apps.code_zov.explorer.services import file_ops
    app_env.set_active_project(None)
    file_ops.set_project_root(project)
    with pytest.raises(FileNotFoundError, match="^target does not exist$"):
        open_file(domain, {"rel": "src/none.py"})
    # the file is found under the explorer's root; the editor then has no project to open it in
    with pytest.raises(ValueError, match="^no_active_project$"):
        open_file(domain, {"rel": "src/a.py"})


class EditorPeer:
    """The client's editor: answers each buffer snapshot request on its room with `content`."""

    def __init__(self, sockets, domain, content, path):
        self.requests = []
        self._thread = threading.Thread(target=self._run, args=(sockets, domain, content, path), daemon=True)
        self._thread.start()

    def _run(self, sockets, domain, content, path):
        with sockets.bridge._changed:
            def asked():
                return [op for op in sockets.bridge.ops if op.get("room") == ROOM and op["op"] == "emit"
                        and op["data"].get("method") == "editor.save.snapshot.request"]
            assert sockets.bridge._changed.wait_for(asked, WAIT)
            request = asked()[0]["data"]["params"]
        self.requests.append(request)
        base = hashlib.sha256(open(path, "rb").read()).hexdigest()
        domain.call(lambda: editor_ws.editor_runtime_resolve_save_snapshot_response(
            {"requestId": request["requestId"], "source_client": CLIENT, "path": path, "content": content,
             "base_sha256": base}))


@pytest.mark.parametrize("data, request_id", [({"requestId": "r-9"}, "r-9"), ({"request_id": 5}, "5"), ({}, None)])
def test_save_writes_the_editors_snapshot(project, domain, sockets, data, request_id):
    path = os.path.join(project, "src", "a.py")
    peer = EditorPeer(sockets, domain, "print('saved')\n", path)
    answer = domain.run(backend.handle_host_save_request(dict(data), source_name=CLIENT))
    assert answer["ok"] is True, answer
    assert open(path).read() == "print('saved')\n"
    sent = peer.requests[0]["requestId"]
    assert sent == request_id if request_id else sent.startswith("host_save_")


def test_a_save_without_project_is_answered_not_raised(app_env, domain):
    answer = domain.run(backend.handle_host_save_request({"client_id": None}, source_name=CLIENT))
    assert answer == {"ok": False, "error": "no_active_project"}
