"""Input, resize and actions through the real socket server's delivery, the shell manager over a
scripted worker bridge, the real screen projections over a real log, and a real project sidecar."""

import asyncio

import pytest

from app.apps.code_zov import native_shells
from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend import controls
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.tests.terminal_namespace.conftest import Stalled, ShellBridge


class PtyBridge(ShellBridge):
    def __init__(self, resizes=True, removes=True):
        super().__init__()
        self.written, self.resized, self.removed = [], [], []
        self.applied = []  # writes and resizes, in the order they reached the PTY
        self.resizes, self.removes = resizes, removes

    def shell_write(self, shell_id, data):
        self.written.append((shell_id, data))
        self.applied.append(data)

    def shell_resize(self, shell_id, cols, rows):
        if not self.resizes:
            raise RuntimeError("resize refused")
        self.resized.append((shell_id, cols, rows))
        self.applied.append((cols, rows))

    def shell_remove(self, shell_id):
        self.removed.append(shell_id)
        return self.removes


@pytest.fixture
def pty(monkeypatch):
    def use(**behaviour):
        bridge = PtyBridge(**behaviour)
        monkeypatch.setattr(native_shells, "_manager", ShellManager(bridge))
        return bridge
    return use


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def bind(terminal, sid, shell_id, project_path=None):
    terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id, project_path=project_path))
    terminal.bridge.ops.clear()


@pytest.mark.parametrize("data, written, sent", [
    ({"data": "ls\r"}, [("t-1", b"ls\r")], []),
    ({"data": ""}, [("t-1", b"")], []),
    ({"data": 5}, [("t-1", b"5")], []),
    ({"data": {"k": True}}, [("t-1", b'{"k": true}')], []),
    ({}, [], []),
    ({"data": None}, [], []),
    ("text", [], []),
    ({"data": "x", "shell_id": "t-2"}, [("t-2", b"x")], []),
    ({"data": "x", "shell_id": "t-exited"}, [], [("s1", "terminal:error", {"message": "Shell is not running"})]),
    ({"data": "x", "shell_id": "adapter"}, [], [("s1", "terminal:error", {"message": "Shell not found"})]),
    ({"data": "x", "shell_id": "t-2 "}, [], [("s1", "terminal:error", {"message": "Shell not found"})]),
])
def test_input(terminal, pty, data, written, sent):
    bridge = pty()
    bind(terminal, "s1", "t-1")
    terminal.deliver("terminal:input", data=data)
    assert bridge.written == written and emits(terminal) == sent
    # A refused name leaves the binding; a named live terminal takes it.
    assert terminal.rooms("s1") >= ({"terminal:shell:t-2"} if written and written[0][0] == "t-2" else set())


def test_input_without_a_binding(terminal, pty):
    bridge = pty()
    terminal.deliver("terminal:input", data={"data": "x"})
    terminal.deliver("terminal:input", sid="s2", data={})
    assert bridge.written == [] and emits(terminal) == [
        ("s1", "terminal:error", {"message": "No shell bound to this client or payload"})]


def projection_size():
    projection = terminal_screen_projections._states["t-1"]
    return projection.columns, projection.lines


@pytest.mark.parametrize("data, size", [
    ({}, (80, 24)), ({"cols": "120", "rows": 40}, (120, 40)), ({"cols": "wide", "rows": "30"}, (80, 30))])
def test_resize_sizes_the_pty_then_the_projection(terminal, pty, projected_log, data, size):
    bridge = pty()
    bind(terminal, "s1", "t-1")
    terminal.deliver("terminal:resize", data=data)
    assert bridge.resized == [("t-1", *size)] and emits(terminal) == []
    assert projection_size() == size


@pytest.mark.parametrize("data", [
    {"cols": 1e9, "rows": -1}, {"cols": 0, "rows": 24}, {"cols": 80, "rows": 10_001}, {"cols": "-5"},
    {"cols": "9" * 400, "rows": 24}])
def test_a_size_no_pty_takes_is_refused(terminal, pty, projected_log, data):
    bridge = pty()
    bind(terminal, "s1", "t-1")
    terminal.deliver("terminal:resize", data=data)
    assert bridge.resized == [] and projection_size() == (80, 24)
    assert emits(terminal) == [("s1", "terminal:error",
                                {"message": "Terminal columns and rows must be between 1 and 10000"})]


def test_resize_refused_by_the_pty_leaves_the_projection(terminal, pty, projected_log):
    pty(resizes=False)
    bind(terminal, "s1", "t-1")
    terminal.deliver("terminal:resize", data={"cols": 100, "rows": 30})
    assert emits(terminal) == []
    assert projection_size() == (80, 24)


def test_resize_of_a_reset_log_asks_the_shells_sockets_to_rebind(terminal, pty, projected_log):
    bridge = pty()
    for sid, shell_id in [("s1", "t-1"), ("s2", "t-1"), ("s3", "t-2")]:
        bind(terminal, sid, shell_id)
    projected_log.write_bytes(b"")
    terminal.deliver("terminal:resize", data={"cols": 90})
    assert bridge.resized == [("t-1", 90, 24)]
    assert [(room, event, data["reason"]) for room, event, data in emits(terminal)] == [
        (sid, "terminal:rebind_required", "terminal output transport reconnected") for sid in ("s1", "s2")]


def test_resize_without_a_projection_or_a_binding(terminal, pty):
    bridge = pty()
    terminal.deliver("terminal:resize", data={"cols": 90})
    bind(terminal, "s1", "t-2")
    terminal.deliver("terminal:resize", data={"cols": 90})
    assert bridge.resized == [("t-2", 90, 24)] and emits(terminal) == []


@pytest.mark.parametrize("data, message", [
    ({"action": "kill"}, "Unsupported action 'kill'"), ({}, "Unsupported action ''"),
    ({"action": 7}, "Unsupported action '7'")])
def test_unsupported_actions(terminal, pty, data, message):
    bridge = pty()
    bind(terminal, "s1", "t-1")
    terminal.deliver("terminal:action", data=data)
    assert bridge.removed == []
    assert emits(terminal) == [("s1", "terminal:error", {"message": message, "shell_id": "t-1"})]


def test_any_action_without_a_binding_does_nothing(terminal, pty):
    bridge = pty()
    terminal.deliver("terminal:action", data={"action": "destroy"})
    assert bridge.removed == [] and emits(terminal) == []


@pytest.mark.parametrize("with_project", [True, False])
def test_destroy_the_bound_shell(terminal, pty, project_root, with_project):
    bridge = pty()
    sidecar = ProjectSidecar.load_or_create(project_root)
    sidecar.add_terminal_shell_id("t-1", activate=True)
    sidecar.add_terminal_shell_id("t-2")
    sidecar.save()
    bind(terminal, "s1", "t-1", project_root if with_project else None)
    bind(terminal, "s2", "t-2", "/elsewhere")
    terminal.server.attach(Stalled(terminal.bridge, "s2"))
    terminal.deliver("terminal:action", data={"action": " DESTROY ", "shell_id": "t-2"})
    assert bridge.removed == ["t-1"]
    sent = emits(terminal)
    assert [(room, event) for room, event, _ in sent] == [("s1", "terminal:closed"), ("s1", "terminal:rebind_required")]
    assert list(sent[0][2]) == ["shell_id", "status", "ts"] and sent[0][2]["status"] == "destroyed"
    assert sent[1][2]["reason"] == "terminal destroyed"
    expected = ["t-2"] if with_project else ["t-1", "t-2"]
    assert ProjectSidecar.load_or_create(project_root).get_terminal_shell_ids() == expected


def test_a_failed_destroy_changes_nothing(terminal, pty, project_root):
    pty(removes=False)
    sidecar = ProjectSidecar.load_or_create(project_root)
    sidecar.add_terminal_shell_id("t-1")
    sidecar.save()
    bind(terminal, "s1", "t-1", project_root)
    terminal.deliver("terminal:action", data={"action": "destroy"})
    assert emits(terminal) == [("s1", "terminal:error", {"message": "500: Failed to destroy shell", "shell_id": "t-1"})]
    assert ProjectSidecar.load_or_create(project_root).get_terminal_shell_ids() == ["t-1"]


def test_keystrokes_reach_the_pty_in_the_order_they_came(terminal, pty, monkeypatch):
    # Each event runs in its own task, as the worker delivers them; resolving the shell suspends for
    # different times, so without ordering later keys would overtake earlier ones.
    bridge = pty()
    bind(terminal, "s1", "t-1")
    resolve = controls._resolve_terminal_event_shell
    delays = [0.004 * ((index * 7) % 5) for index in range(40)]

    async def slow_resolve(ns, sid, payload):
        await asyncio.sleep(delays[int(payload["data"])])
        return await resolve(ns, sid, payload)
    monkeypatch.setattr(controls, "_resolve_terminal_event_shell", slow_resolve)

    async def type_all():
        tasks = [asyncio.create_task(backend._terminal_input(terminal.ns, "s1", {"data": str(index)}))
                 for index in range(40)]
        await asyncio.gather(*tasks)
    terminal.run(type_all())
    assert [data for _, data in bridge.written] == [str(index).encode() for index in range(40)]
    terminal.run(backend._detach_terminal_sid(terminal.ns, "s1"))
    assert "s1" not in backend.state._terminal_sid_turns


def test_resizes_and_keystrokes_reach_the_pty_in_the_order_they_came(terminal, pty, projected_log, monkeypatch):
    bridge = pty()
    bind(terminal, "s1", "t-1")
    events = [("terminal:input", {"data": "a"}), ("terminal:resize", {"cols": 100, "rows": 30}),
              ("terminal:input", {"data": "b"}), ("terminal:resize", {"cols": 120, "rows": 40}),
              ("terminal:input", {"data": "c"})]
    # The earlier an event came, the longer it takes to resolve its shell.
    delays = iter([0.04, 0.03, 0.02, 0.01, 0.0])
    resolve = controls._resolve_terminal_event_shell

    async def slow_resolve(ns, sid, payload):
        await asyncio.sleep(next(delays))
        return await resolve(ns, sid, payload)
    monkeypatch.setattr(controls, "_resolve_terminal_event_shell", slow_resolve)
    handlers = {"terminal:input": backend._terminal_input, "terminal:resize": backend._terminal_resize}

    async def deliver_all():
        tasks = [asyncio.create_task(handlers[name](terminal.ns, "s1", data)) for name, data in events]
        await asyncio.gather(*tasks)
    terminal.run(deliver_all())
    assert bridge.applied == [b"a", (100, 30), b"b", (120, 40), b"c"]
    assert projection_size() == (120, 40)
