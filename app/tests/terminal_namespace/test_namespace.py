import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import TerminalSocketIONamespace, state


class Recording(TerminalSocketIONamespace):
    async def on_terminal_register(self, sid, data):
        return ["register", sid, data]


@pytest.mark.parametrize("event, result", [
    ("terminal:register", ["register", "s1", {"a": 1}]),
    ("terminal_register", ["register", "s1", {"a": 1}]),
    # No handler: the worker acknowledges it with null where asked, and drops it otherwise.
    ("terminal:ping", NotImplemented),
    ("terminal", NotImplemented),
    ("", NotImplemented),
])
def test_dispatch(terminal, event, result, capsys):
    ns = Recording("/terminal")
    terminal.server.register_namespace(ns)
    assert terminal.deliver(event, data={"a": 1}) == result
    assert capsys.readouterr().out == ""


def test_connect_and_disconnect_lines(terminal, capsys):
    assert terminal.deliver("connect", environ={"x": 1}, auth={"token": "t"}) is None
    terminal.deliver("disconnect")
    terminal.deliver("disconnect", sid="s2", reason="ping timeout")
    assert capsys.readouterr().out.splitlines() == [
        "[terminal_ws] connect sid=s1", "[terminal_ws] disconnect sid=s1 reason=transport close",
        "[terminal_ws] disconnect sid=s2 reason=ping timeout"]


@pytest.mark.parametrize("make, name, room", [
    (backend._terminal_shell_room, " t-1 ", "terminal:shell:t-1"),
    (backend._terminal_shell_room, "", "terminal:shell:unknown"),
    (backend._terminal_shell_room, "   ", "terminal:shell:unknown"),
    (backend._terminal_client_room, " c ", "terminal:client:c"),
    (backend._terminal_client_room, "  ", "terminal:client:unknown"),
])
def test_rooms(make, name, room):
    assert make(name) == room


@pytest.mark.parametrize("value, expected", [
    (42, 42), ("42", 42), (" -7 ", -7), ("1_000", 1000), ("4.5", 9), ("1e3", 9), ("0x10", 9), ("", 9),
    (4.9, 4), (-4.9, -4), (float("nan"), 9), (float("inf"), 9), (True, 1), (False, 0), (None, 9), ([1], 9),
    ({"a": 1}, 9), ("9" * 5000, 9),
])
def test_as_int(value, expected):
    assert backend._as_int(value, 9) == expected


def test_emits_to_one_socket_or_a_shells_room(terminal, monkeypatch):
    terminal.run(backend._emit_terminal_to_sid("terminal:error", {"m": 1}, "s1"))
    terminal.run(backend._emit_terminal_to_sid("terminal:error", {"m": 2}, ""))
    terminal.run(backend._emit_terminal_to_shell("terminal:output", {"d": 3}, " t-1 "))
    terminal.run(backend._emit_terminal_to_shell("terminal:output", {"d": 4}, "  "))
    terminal.run(backend._emit_terminal_to_shell("terminal:output", {"d": 5}, ""))
    assert [(op["event"], op["data"], op["room"], op["namespace"]) for op in terminal.bridge.ops] == [
        ("terminal:error", {"m": 1}, "s1", "/terminal"), ("terminal:output", {"d": 3}, "terminal:shell:t-1", "/terminal"),
        ("terminal:output", {"d": 4}, "terminal:shell:unknown", "/terminal")]
    monkeypatch.setattr(state, "_terminal_sio", None)
    terminal.run(backend._emit_terminal_to_sid("terminal:error", {}, "s1"))
    terminal.run(backend._emit_terminal_to_shell("terminal:output", {}, "t-1"))
    assert len(terminal.bridge.ops) == 3


def test_the_gateways_namespace_is_the_terminal_one():
    from app.apps.code_zov import socketio_gateway

    ns = socketio_gateway.CODE_ZOV_SIO.namespace_handlers["/terminal"]
    assert type(ns) is TerminalSocketIONamespace and backend._terminal_sio is socketio_gateway.CODE_ZOV_SIO


def test_the_manager_is_asked_at_every_call(terminal, shells):
    first = terminal.run(backend._get_terminal_manager())
    assert first is terminal.run(backend._get_terminal_manager())
    assert terminal.run(first.get_shell("t-1")).label.startswith("code-editor-terminal")
