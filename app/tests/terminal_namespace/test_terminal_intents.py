"""Terminals other apps ask for: opened in the panel at once, or after the asking window's page chose
where ("ui.host.terminal.destination" through the real UI host dispatcher); tickets are single-use,
bound to their client and dropped when its page goes away."""

import pytest

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.host import terminal_intent_backend as intents
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request
from app.apps.code_zov.ui_ipc.ui_ipc_ws import UIIPCNamespace
from app.tests.terminal_namespace.test_requests import active, spawner  # noqa: F401 (fixtures)

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"


@pytest.fixture
def ui(terminal, monkeypatch):
    terminal.server.register_namespace(UIIPCNamespace("/ui_ipc"))
    monkeypatch.setattr(socketio_runtime, "_server", terminal.server)
    monkeypatch.setattr(intents, "_pending", {})
    return terminal


def notified(terminal, method):
    return [(op["room"], op["data"]["params"]) for op in terminal.bridge.ops
            if op["op"] == "emit" and op.get("namespace") == "/ui_ipc" and op["data"].get("method") == method]


def ask(terminal, directory, destination="ask", client=A):
    return terminal.run(intents.open_directory_terminal(directory=str(directory), destination=destination,
                                                        client_id=client, operation_id="op-1",
                                                        source_context={"clientId": client}, requester_app_id="terminal"))


def answer(terminal, params, client):
    return terminal.run(dispatch_ui_ipc_rpc_request("ui.host.terminal.destination", params, source_name=client))


def test_the_panel_destination_opens_a_terminal_of_the_project_in_the_directory(ui, active, spawner, tmp_path):
    result = ask(ui, tmp_path, "panel")
    assert result == {"ok": True, "action": "terminal", "destination": "panel", "shell_id": "t-1",
                      "label": "Terminal 1", "directory": str(tmp_path)}
    assert spawner == [(str(tmp_path), active, 1)]
    assert notified(ui, "ui.terminal.open") == [("ui_ipc", {key: result[key] for key in result if key != "ok"})]


def test_ask_waits_for_the_asking_clients_page(ui, active, spawner, tmp_path):
    pending = ask(ui, tmp_path)
    assert pending["pending"] is True and pending["directory"] == str(tmp_path) and spawner == []
    [(room, asked)] = notified(ui, "ui.terminal.destination.request")
    assert room == "code_zov:client:" + A
    assert asked == {"ticket": pending["ticket"], "directory": str(tmp_path), "destinations": ["panel"],
                     "requesterAppId": "terminal", "operationId": "op-1"}
    with pytest.raises(ValueError, match=intents.NOT_YOURS):
        answer(ui, {"ticket": pending["ticket"], "destination": "panel"}, B)
    opened = answer(ui, {"ticket": pending["ticket"], "destination": "panel"}, A)
    assert opened["ok"] is True and opened["shell_id"] == "t-1" and spawner == [(str(tmp_path), active, 1)]
    with pytest.raises(ValueError, match=intents.NOT_YOURS):
        answer(ui, {"ticket": pending["ticket"], "destination": "panel"}, A)


def test_a_cancelled_or_abandoned_request_opens_nothing(ui, active, spawner, tmp_path):
    first, second = ask(ui, tmp_path), ask(ui, tmp_path)
    assert answer(ui, {"ticket": first["ticket"], "destination": "cancel"}, A) == {"ok": True, "cancelled": True}
    intents.cancel_terminal_destination(A)
    with pytest.raises(ValueError, match=intents.NOT_YOURS):
        answer(ui, {"ticket": second["ticket"], "destination": "panel"}, A)
    assert spawner == []


def test_an_expired_ticket_is_refused(ui, active, spawner, tmp_path, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(intents, "_clock", lambda: now[0])
    pending = ask(ui, tmp_path)
    now[0] += intents.TICKET_SECONDS
    with pytest.raises(ValueError, match=intents.NOT_YOURS):
        answer(ui, {"ticket": pending["ticket"], "destination": "panel"}, A)


@pytest.mark.parametrize("case, directory, destination, message", [
    ("missing directory", "missing", "panel", "Terminal directory must be an existing directory"),
    ("a file", "file.txt", "panel", "Terminal directory must be an existing directory"),
    ("empty", "", "panel", "Terminal directory is required"),
    ("unknown destination", ".", "window", "Unknown terminal destination: window"),
])
def test_refusals_start_nothing(ui, active, spawner, tmp_path, case, directory, destination, message):
    (tmp_path / "file.txt").write_text("x")
    target = "" if not directory else str(tmp_path / directory)
    with pytest.raises(ValueError, match=message):
        ask(ui, target, destination)
    assert spawner == [] and notified(ui, "ui.terminal.destination.request") == []


def test_without_an_active_project_the_panel_has_no_terminal_to_open(ui, project_root, spawner, tmp_path):
    from app.apps.code_zov.stores import get_history_store
    from app.apps.code_zov.terminal_outcomes import TerminalServiceError

    get_history_store().set_active_project(None)
    with pytest.raises(TerminalServiceError, match="No active project selected"):
        ask(ui, tmp_path, "panel")
