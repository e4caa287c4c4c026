"""Destroying a terminal through the shell manager over a scripted worker bridge: the sidecar file,
the facts, the output delivery, the rebind notices and the lists; and where a terminal's log is found."""

import asyncio
from pathlib import Path

import pytest

from app.apps.code_zov import native_shells
from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov import terminal_shell_facts as facts
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_outcomes import TerminalServiceError
from app.tests.terminal_namespace.conftest import SHELLS, ShellBridge


class RemovingBridge(ShellBridge):
    def __init__(self, removes=True):
        super().__init__()
        self.removes, self.removed = removes, []

    def shell_remove(self, shell_id):
        self.removed.append(shell_id)
        return self.removes


@pytest.fixture
def project(project_root):
    sidecar = ProjectSidecar.load_or_create(project_root)
    for shell_id in ["t-1", "t-2"]:
        sidecar.add_terminal_shell_id(shell_id)
    sidecar.add_terminal_shell_id("t-1", activate=True)
    sidecar.save()
    for shell_id in ["t-1", "t-2"]:
        facts.record_terminal_shell_fact(SHELLS[shell_id])
    return project_root


async def idle_delivery():
    return asyncio.get_running_loop().create_task(asyncio.sleep(0))


def use_bridge(monkeypatch, bridge):
    monkeypatch.setattr(native_shells, "_manager", ShellManager(bridge))
    return bridge


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


@pytest.mark.parametrize("destroyed, rebinds, left", [("t-1", True, ["t-2"]), ("t-2", False, ["t-1"])])
def test_destroy_clears_every_trace(terminal, project, monkeypatch, destroyed, rebinds, left):
    shells = use_bridge(monkeypatch, RemovingBridge())
    for sid, shell_id in [("s1", "t-1"), ("s2", "t-2")]:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id, project_path=project))
    terminal.bridge.ops.clear()
    state._terminal_output_tasks[destroyed] = terminal.run(idle_delivery())
    get_history_store().set_active_project(project)
    result = terminal.run(backend._destroy_terminal_shell_data(destroyed))
    assert shells.removed == [destroyed]
    assert list(result) == ["id", "shell_list"] and result["id"] == destroyed
    assert [s["id"] for s in result["shell_list"]["shells"]] == left
    stored = ProjectSidecar.load_or_create(project)
    assert stored.get_terminal_shell_ids() == left
    assert stored.get_active_terminal_shell_id() == (None if rebinds else "t-1")
    assert facts.get_terminal_shell_fact(destroyed) is None and destroyed not in state._terminal_output_tasks
    sent = emits(terminal)
    notices = [(sid, data["reason"]) for sid, event, data in sent if event == "terminal:rebind_required"]
    assert notices == ([("s1", "terminal closed"), ("s2", "terminal closed")] if rebinds else [])
    lists = [(sid, data) for sid, event, data in sent if event == "terminal:shell_list"]
    assert lists == [(sid, {"type": "shell_list", **result["shell_list"]}) for sid in ["s1", "s2"]]
    # every terminal socket hears which shell went (a window showing it as ended drops it)
    assert [(room, data) for room, event, data in sent if event == "terminal:removed"] == [
        (None, {"shell_id": destroyed})]


def test_destroy_without_an_active_project_or_refused(terminal, project, monkeypatch):
    use_bridge(monkeypatch, RemovingBridge())
    get_history_store().set_active_project(None)
    assert terminal.run(backend._destroy_terminal_shell_data("t-2")) == {
        "id": "t-2", "shell_list": {"active_shell_id": None, "shells": []}}
    assert ProjectSidecar.load_or_create(project).get_terminal_shell_ids() == ["t-1", "t-2"]
    use_bridge(monkeypatch, RemovingBridge(removes=False))
    get_history_store().set_active_project(project)
    with pytest.raises(TerminalServiceError) as refused:
        terminal.run(backend._destroy_terminal_shell_data("t-1"))
    assert (refused.value.kind, refused.value.detail) == ("internal", "Failed to destroy shell")
    assert facts.get_terminal_shell_fact("t-1") is not None


def test_stdout_log_path_from_facts_then_manager(terminal, project, monkeypatch, tmp_path):
    shells = use_bridge(monkeypatch, RemovingBridge())
    facts.record_terminal_shell_fact({**SHELLS["t-1"], "stdout_log": str(tmp_path / "a.log")})
    assert terminal.run(backend._terminal_stdout_log_path("t-1")) == tmp_path / "a.log"
    assert shells.asked == []
    monkeypatch.setitem(SHELLS, "t-9", {**SHELLS["t-2"], "id": "t-9", "stdout_log": str(tmp_path / "b.log")})
    assert terminal.run(backend._terminal_stdout_log_path("t-9")) == Path(tmp_path / "b.log")
    assert facts.get_terminal_shell_fact("t-9").stdout_log == str(tmp_path / "b.log")
    for shell_id, detail in [("nobody", "Shell not found"), ("t-2", "Terminal stdout log not found")]:
        with pytest.raises(TerminalServiceError) as missing:
            terminal.run(backend._terminal_stdout_log_path(shell_id))
        assert (missing.value.kind, missing.value.detail) == ("missing", detail)
