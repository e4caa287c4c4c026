"""The UI host's code inspector commands through the real UI host dispatcher: a query goes to the
requesting client's editors, which publish the projection back over the editor channel; the host
reads and clears it."""

import pytest

from app.apps.code_zov import code_inspector_projection
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request
from app.tests.editor_rpc.channel import A, B


@pytest.fixture(autouse=True)
def empty_slot(monkeypatch):
    monkeypatch.setattr(code_inspector_projection, "_current_projection", None)


def command(channel, params, client=A):
    return channel.domain.run(dispatch_ui_ipc_rpc_request("ui.host.codeInspector.command", params,
                                                          source_name=client))


def test_a_query_reaches_the_clients_editors_and_their_report_becomes_the_projection(channel, project):
    for sid, client in (("a1", A), ("a2", A), ("b1", B)):
        channel.connect(sid, client)
    target = {"path": str(project / "main.py"), "line": 3, "column": 7}
    sent = command(channel, {"command": "run", "mode": "references", "target": target, "requestId": "q1"})
    expected = {"command": "run", "mode": "references", "target": target, "requestId": "q1"}
    assert sent == {"ok": True, "sent": expected}
    for sid in ("a1", "a2"):
        assert channel.notified(sid, "editor.codeInspector.command") == [expected]
    assert channel.notified("b1", "editor.codeInspector.command") == []
    report = {"revision": 1, "requestId": "q1", "requestSequence": 1, "status": "ready", "mode": "references",
              "target": target, "summary": {"count": 2}, "tree": [{"path": "a"}], "error": None}
    assert channel.request("a1", "editor.codeInspector.publish", report)["result"] == {"ok": True}
    assert command(channel, {"command": "get"}) == {"ok": True, "projection": report}
    assert command(channel, {"command": "clear"}) == {"ok": True, "projection": None}
    assert command(channel, {"command": "get"}) == {"ok": True, "projection": None}


@pytest.mark.parametrize("params, message", [
    ({}, "Unknown code inspector command: None"),
    ({"command": "RUN"}, "Unknown code inspector command: RUN"),
    ({"command": "run", "mode": "callers"}, "Unknown code inspector mode: callers"),
    ({"command": "run", "mode": "symbols", "target": "main.py"}, "Code inspector target must be an object"),
])
def test_refused_commands_send_nothing(channel, params, message):
    channel.connect("a1", A)
    with pytest.raises(ValueError, match=f"^{message}$"):
        command(channel, params)
    assert channel.notified("a1", "editor.codeInspector.command") == []
