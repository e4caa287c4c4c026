"""The terminal namespace under the real NativeSocketServer over a recording bridge, with fresh socket
maps and locks for every test; shells come from a shell manager over a scripted worker bridge."""

import asyncio

import pytest

from app.apps.code_zov import native_shells
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.terminal_backend import TerminalSocketIONamespace, live_output, state
from app.tests.worker_core.support import RecordingBridge

FAKE_PROJECT_LABEL = "code-editor-terminal:p:0123abcd"
SHELLS = {
    "t-1": {"id": "t-1", "label": "code-editor-terminal:p:0123abcd:1", "status": "running", "pid": 11},
    "t-2": {"id": "t-2", "label": "code-editor-terminal:p:0123abcd:2", "status": "running", "pid": 12},
    "t-exited": {"id": "t-exited", "label": "code-editor-terminal:p:0123abcd:3", "status": "exited", "pid": 13},
    "t-nopid": {"id": "t-nopid", "label": "code-editor-terminal:p:0123abcd:4", "status": "running", "pid": 0},
    "adapter": {"id": "adapter", "label": "runner-profile:code_zov:adapter", "status": "running", "pid": 14},
}


class ShellBridge:
    """The worker's shell records, as its bridge answers `shell_get`."""

    def __init__(self):
        self.asked = []

    def shell_get(self, shell_id):
        self.asked.append(shell_id)
        return SHELLS.get(shell_id)

    def shell_write_now(self, shell_id, data):
        return False  # a terminal's input is written by `shell_write`, which may wait

    def shell_prompt(self, shell_id):
        return (True, True)  # at its main prompt, nothing typed since


def rooms_of(ops, sid):
    """The rooms the recorded operations leave the socket in."""
    joined = set()
    for op in ops:
        if op.get("sid") == sid and op["op"] == "join":
            joined.add(op["room"])
        elif op.get("sid") == sid and op["op"] == "leave":
            joined.discard(op["room"])
    return joined


class Stalled:
    """A bridge whose socket `stalled` takes no emit, its send buffer full: as the worker's socket
    registry does, an emit to one of its rooms reaches the others and answers its refusal."""

    def __init__(self, bridge, stalled):
        self.bridge, self.stalled = bridge, stalled

    def socket_op(self, operation):
        refusal = {self.stalled: "send buffer full"}
        if operation["op"] == "emit" and operation["room"] == self.stalled:
            return refusal
        reaches = operation["op"] == "emit" and operation["room"] in rooms_of(self.bridge.ops, self.stalled)
        self.bridge.socket_op(operation)
        return refusal if reaches else None


class Terminal:
    def __init__(self, domain, bridge):
        self.domain = domain
        self.bridge = bridge
        self.server = NativeSocketServer()
        self.ns = TerminalSocketIONamespace("/terminal")
        self.server.register_namespace(self.ns)
        self.server.attach(bridge)

    def run(self, coroutine):
        return self.domain.run(coroutine)

    def deliver(self, event, sid="s1", **members):
        return self.run(self.server.deliver({"namespace": "/terminal", "sid": sid, "event": event, **members}))

    def rooms(self, sid):
        return rooms_of(self.bridge.ops, sid)


@pytest.fixture
def shells(monkeypatch, project_root):
    """The shells of SHELLS; the terminals among them are the active project's, as their labels say."""
    from app.apps.code_zov.stores import get_history_store
    from app.apps.code_zov.terminal_shell import _terminal_label

    for shell_id, record in list(SHELLS.items()):
        if record["label"].startswith(FAKE_PROJECT_LABEL):
            monkeypatch.setitem(SHELLS, shell_id, {
                **record, "label": record["label"].replace(FAKE_PROJECT_LABEL, _terminal_label(project_root), 1)})
    get_history_store().set_active_project(project_root)
    bridge = ShellBridge()
    monkeypatch.setattr(native_shells, "_manager", ShellManager(bridge))
    return bridge


@pytest.fixture
def fresh_state(monkeypatch):
    for name in ("_active_terminal_sids", "_terminal_sid_shells", "_terminal_sid_clients",
                 "_terminal_sid_bind_generations", "_terminal_history_tasks", "_terminal_output_tasks",
                 "_terminal_output_catch_ups", "_terminal_sid_turns", "_terminal_behind_notices"):
        monkeypatch.setattr(state, name, {})
    monkeypatch.setattr(state, "_terminal_output_woken", set())
    # The screen takes growth in only where a test waits for the shell to be quiet.
    monkeypatch.setattr(live_output, "CATCH_UP_AFTER_SECONDS", 3600)
    monkeypatch.setattr(state, "_terminal_sid_lock", asyncio.Lock())
    monkeypatch.setattr(state, "_terminal_sio", None)
    from app.apps.code_zov import terminal_shell_facts

    monkeypatch.setattr(terminal_shell_facts, "_facts", {})


@pytest.fixture
def terminal(domain, fresh_state, shells, monkeypatch):
    bridge = RecordingBridge()
    term = Terminal(domain, bridge)
    monkeypatch.setattr(state, "_terminal_sio", term.server)
    return term


@pytest.fixture
def project_root(tmp_path, monkeypatch):
    """A project folder whose sidecar lives under the test's own data home, with an empty fact cache;
    no project is active after the test."""
    from app.apps.code_zov import terminal_shell_facts
    from app.apps.code_zov.stores import get_history_store

    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setattr(terminal_shell_facts, "_facts", {})
    root = tmp_path / "p"
    root.mkdir()
    yield str(root)
    get_history_store().set_active_project(None)


@pytest.fixture
def projected_log(terminal, tmp_path):
    """The log of t-1 holding a prompt, checkpointed at 80 x 24; its projection is dropped after."""
    from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections

    path = tmp_path / "t-1.log"
    path.write_bytes(b"$ ")
    terminal.run(terminal_screen_projections.checkpoint("t-1", path, columns=80, lines=24))
    yield path
    terminal.run(terminal_screen_projections.discard("t-1"))
