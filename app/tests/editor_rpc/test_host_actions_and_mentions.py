"""An editor's save, focus and blur relayed to its own browser client's UI host, and mentions reduced
to their payload and handed to the sidebar IPC."""

import pytest

from app.apps.code_zov.monaco_editor import editor_mention_backend
from app.apps.code_zov.monaco_editor.editor_host_actions_backend import handle_editor_host_action
from app.apps.code_zov.monaco_editor.editor_ws import routing
from app.tests.editor_rpc.channel import A, B


@pytest.mark.parametrize("method, notification", [
    ("editor.host.save", "ui.editor.save"), ("editor.focus", "ui.editor.focus"), ("editor.blur", "ui.editor.blur")])
def test_host_actions_reach_the_requesters_ui_host_only(channel, method, notification):
    channel.connect("a1", A)
    channel.connect("ua", A, namespace="/ui_ipc")
    channel.connect("ub", B, namespace="/ui_ipc")
    params = {"path": "x", "reason": "keyboard"}
    assert channel.request("a1", method, params)["result"] == {"ok": True}
    assert channel.notified("ua", notification, "/ui_ipc") == [params]
    assert channel.notified("ub", notification, "/ui_ipc") == []


def test_an_unknown_host_action_and_a_failed_emission(channel):
    with pytest.raises(ValueError, match="Unsupported editor host action: editor.Focus"):
        channel.domain.run(handle_editor_host_action("editor.Focus", {}, source_client=A))
    with pytest.raises(ValueError, match="invalid_client_instance_id"):
        channel.domain.run(handle_editor_host_action("editor.focus", {}, source_client="nobody"))


def test_a_host_action_without_a_ui_ipc_is_refused(channel, monkeypatch):
    monkeypatch.setattr(routing, "_ui_ipc_notifier", None)
    with pytest.raises(RuntimeError, match="the UI IPC is not loaded"):
        channel.domain.run(handle_editor_host_action("editor.focus", {}, source_client=A))


@pytest.mark.parametrize("params, payload", [
    ({"path": "  /p/a.py  "}, {"path": "/p/a.py", "source": "editor", "target": {}}),
    ({"path": "/p/a.py", "lineNo": 0, "content": "", "col": None, "source": "x", "app_id": "s", "target": None},
     {"path": "/p/a.py", "source": "editor", "target": None, "lineNo": 0, "content": ""}),
    ({"path": "/p/a.py", "endLineNo": 4, "endCol": 2, "conversation_id": "c"},
     {"path": "/p/a.py", "source": "editor", "target": {}, "endLineNo": 4, "endCol": 2}),
])
def test_mention_payloads(params, payload):
    assert editor_mention_backend._normalize_mention_payload(params) == payload


@pytest.mark.parametrize("path", [None, 3, "   "])
def test_a_mention_without_a_path_sends_nothing(domain, monkeypatch, path):
    sent = []

    async def emit(payload):
        sent.append(payload)
        return {"ok": True}
    monkeypatch.setattr(editor_mention_backend, "emit_sidebar_mention_targeted", emit)
    with pytest.raises(ValueError, match="Missing path for editor mention"):
        domain.run(editor_mention_backend.handle_editor_mention_request({"path": path}))
    assert sent == []


def test_a_mention_is_refused_while_no_sidebar_is_connected(channel):
    channel.connect("a1", A)
    channel.rpc("a1", {"jsonrpc": "2.0", "id": 3, "method": "editor.mention.request", "params": {"path": "/p/a.py"}})
    channel.settle()
    error = channel.to("a1")[-1]["error"]
    assert error == {"code": -32602, "message": "Sidebar target client is not connected"}
