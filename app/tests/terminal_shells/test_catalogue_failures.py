"""What the catalogue does when its peers fail: the worker's shell lookups answered by a scripted
bridge, the history store and sidecars real, the editor-shell creation replaced by a recorder."""

import asyncio
import types

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.native_shells import ShellManager
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_shell_facts import get_terminal_shell_fact
from app.tests.native_bridges.support import ScriptedBridge

H = "0123abcd"


def record(shell_id, number=None, status="running", pid=50):
    label = f"code-editor-terminal:proj:{H}" + (f":{number}" if number else "")
    return {"id": shell_id, "label": label, "status": status, "pid": pid}


@pytest.fixture
def created(monkeypatch):
    calls = []
    answer = {"value": None}

    async def create_editor_shell(**arguments):
        calls.append(arguments)
        return answer["value"]

    monkeypatch.setattr(state, "_terminal_shell", types.SimpleNamespace(create_editor_shell=create_editor_shell))
    monkeypatch.setattr(state, "_shell_create_locks", {})
    return calls, answer


def ensure(project, mgr, cwd=""):
    return asyncio.run(backend._ensure_terminal_shell(project_path=project, preferred_cwd=cwd, mgr=mgr,
                                                      history_store=get_history_store()))


def test_a_failed_lookup_of_the_remembered_shell_makes_a_new_one(project, created, monkeypatch):
    from app.apps.code_zov import terminal_shell_facts

    calls, answer = created
    changes = []

    async def changed():
        changes.append(ProjectSidecar.load_or_create(str(project)).get_terminal_shell_ids())
    monkeypatch.setattr(terminal_shell_facts, "_facts_changed", changed)
    store = get_history_store()
    path = str(project)
    store.set_terminal_shell_id("vlm_old", path)
    mgr = ShellManager(ScriptedBridge(shell_get=RuntimeError("worker busy")))
    answer["value"] = {"id": 77, "label": f"code-editor-terminal:proj:{H}:1", "status": "running", "pid": 5}
    assert ensure(path, mgr, cwd=path) == "77"
    # The project's own terminal is numbered after its live terminals (none); its PTY starts at the
    # default size.
    assert calls == [{"cwd": path, "project_path": path, "sequence": 1, "cols": 80, "rows": 24}]
    assert store.get_terminal_shell_id(path) == "77"
    assert get_terminal_shell_fact("77").status == "running"
    # Listed with the project's terminals, without becoming the active one, and announced once listed.
    sidecar = ProjectSidecar.load_or_create(path)
    assert (sidecar.get_terminal_shell_ids(), sidecar.get_active_terminal_shell_id()) == (["77"], None)
    assert changes == [["77"]]


@pytest.mark.parametrize("value", [{}, {"id": ""}, {"id": None}, {"id": 0}, {"id": False}, "not an object"])
def test_a_creation_without_an_id_is_refused_and_nothing_is_kept(project, created, value):
    calls, answer = created
    answer["value"] = value
    path = str(project)
    get_history_store().set_terminal_shell_id("vlm_gone", path)
    mgr = ShellManager(ScriptedBridge(shell_get=None))
    with pytest.raises(RuntimeError, match="Terminal shell creation returned no id"):
        ensure(path, mgr)
    assert get_history_store().get_terminal_shell_id(path) is None
    assert not backend._get_shell_create_lock(f"project:{path}").locked()


def test_numbering_skips_ids_whose_lookup_fails(project):
    sidecar = ProjectSidecar.load_or_create(str(project))
    for shell_id in ["a", "boom", "c", "d", "e"]:
        sidecar.add_terminal_shell_id(shell_id)
    answers = {"a": record("a", 2), "c": record("c", 5, status="exited"), "d": record("d", 7, pid=0),
               "e": record("e", None)}

    def shell_get(shell_id):
        if shell_id == "boom":
            raise RuntimeError("unknown intelligence shell")
        return answers[shell_id]

    mgr = ShellManager(ScriptedBridge(shell_get=shell_get))
    assert asyncio.run(backend._next_sequence_for_project(str(project), sidecar, mgr)) == 3


def test_ids_that_are_not_a_list_of_texts_are_refused():
    sidecar = types.SimpleNamespace(get_terminal_shell_ids=lambda: ("a", "b"))
    with pytest.raises(TypeError):
        asyncio.run(backend._next_sequence_for_project("/p", sidecar, ShellManager(ScriptedBridge())))


def test_without_a_project_the_terminal_starts_at_home(created, tmp_path):
    calls, answer = created
    answer["value"] = {"id": "vlm_home"}
    mgr = ShellManager(ScriptedBridge(shell_get=None))
    assert ensure(None, mgr, cwd=str(tmp_path / "missing")) == "vlm_home"
    assert calls == [{"cwd": str(tmp_path / "home"), "project_path": None, "sequence": None, "cols": 80, "rows": 24}]
    assert f"fallback:{tmp_path / 'missing'}" in state._shell_create_locks
