"""The terminal request channel through the real socket server's delivery: replies by request, the
project sidecar on disk, the notices recorded by the socket server; terminals spawned by a scripted
terminal shell module over the scripted worker shells."""

import types

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import state
from app.tests.terminal_namespace.conftest import SHELLS


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def request(terminal, method, request_id="r1", **params):
    return terminal.deliver("terminal:request", sid="any", data={"id": request_id, "method": method,
                                                                  "params": params})


class Calls(list):
    sizes: list


@pytest.fixture
def spawner(monkeypatch):
    """Spawns the scripted shell of each sequence: t-1, t-2, ... with the matching labels."""
    calls = Calls()
    calls.sizes = sizes = []

    async def create_editor_shell(*, cwd, project_path, sequence, cols, rows):
        calls.append((cwd, project_path, sequence))
        sizes.append((cols, rows))
        shell_id = f"t-{sequence}"
        SHELLS.setdefault(shell_id, {"id": shell_id, "label": f"code-editor-terminal:p:0123abcd:{sequence}",
                                     "status": "running", "pid": 20 + sequence})
        return {**SHELLS[shell_id], "stdout_log": ""}

    monkeypatch.setattr(state, "_terminal_shell", types.SimpleNamespace(create_editor_shell=create_editor_shell))
    yield calls
    for shell_id in [f"t-{n}" for n in range(3, 9)]:
        SHELLS.pop(shell_id, None)


@pytest.fixture
def active(project_root):
    get_history_store().set_active_project(project_root)
    return project_root


@pytest.mark.parametrize("data, reply", [
    ({"id": 7, "method": "shells.get"}, {"id": "7", "ok": True, "result": {"active_shell_id": None, "shells": []}}),
    ({"id": " a ", "method": " shells.get "}, {"id": "a", "ok": True,
                                                "result": {"active_shell_id": None, "shells": []}}),
    ({"id": 0, "method": "shells.get"}, {"id": "", "ok": False, "error": "Terminal request requires id and method"}),
    ({"id": "a"}, {"id": "a", "ok": False, "error": "Terminal request requires id and method"}),
    (["shells.get"], {"id": "", "ok": False, "error": "Terminal request requires id and method"}),
    ({"id": "a", "method": "Shells.Get"}, {"id": "a", "ok": False,
                                           "error": "Unsupported terminal request 'Shells.Get'"}),
    ({"id": "a", "method": "shell.create"}, {"id": "a", "ok": False, "error": "No active project selected"}),
    ({"id": "a", "method": "shell.activate"}, {"id": "a", "ok": False, "error": "No active project selected"}),
    ({"id": "a", "method": "shell.title"}, {"id": "a", "ok": False, "error": "No active project selected"}),
])
def test_replies_without_a_project(terminal, project_root, data, reply):
    get_history_store().set_active_project(None)
    assert terminal.deliver("terminal:request", data=data) == reply


def test_create_numbers_activates_and_announces(terminal, active, spawner):
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-2", project_path=active))
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s9", "t-2", project_path="/other"))
    terminal.bridge.ops.clear()
    first = request(terminal, "shell.create", cwd="/nonexistent", client_id="c1")
    assert first["ok"] and first["result"]["shell_id"] == "t-1" and first["result"]["label"] == "Terminal 1"
    assert spawner == [(active, active, 1)]
    sent = [(room, event) for room, event, _ in emits(terminal)]
    # Every bound socket is told to register again before the project's own sockets get the list.
    assert sent == [("s1", "terminal:rebind_required"), ("s9", "terminal:rebind_required"),
                    ("s1", "terminal:shell_list")]
    second = request(terminal, "shell.create")["result"]
    assert (second["shell_id"], second["label"]) == ("t-2", "Terminal 2")
    assert second["shell_list"]["active_shell_id"] == "t-2"
    assert [shell["display_label"] for shell in second["shell_list"]["shells"]] == ["Terminal 1", "Terminal 2"]
    stored = ProjectSidecar.load_or_create(active)
    assert stored.get_terminal_shell_ids() == ["t-1", "t-2"] and stored.get_active_terminal_shell_id() == "t-2"


@pytest.mark.parametrize("params, reply", [
    ({}, (80, 24)), ({"cols": 132, "rows": "43"}, (132, 43)), ({"cols": 10_000, "rows": 1}, (10_000, 1)),
    ({"cols": 0}, "Terminal columns and rows must be between 1 and 10000"),
    ({"cols": 1e9, "rows": 40}, "Terminal columns and rows must be between 1 and 10000"),
    ({"cols": 80, "rows": -1}, "Terminal columns and rows must be between 1 and 10000"),
])
def test_a_new_terminal_starts_at_the_size_asked_for(terminal, active, spawner, params, reply):
    answer = request(terminal, "shell.create", **params)
    if isinstance(reply, tuple):
        assert answer["ok"] and spawner.sizes == [reply]
    else:
        assert answer == {"id": "r1", "ok": False, "error": reply} and spawner == []
        assert ProjectSidecar.load_or_create(active).get_terminal_shell_ids() == []


def test_creation_with_a_client_neither_activates_nor_rebinds(terminal, active, spawner, tmp_path):
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-2", project_path=active))
    terminal.bridge.ops.clear()
    result = terminal.run(backend._create_terminal_shell_for_project(active, cwd=str(tmp_path), client_id="c1"))
    assert spawner == [(str(tmp_path), active, 1)] and result["shell_list"]["active_shell_id"] is None
    assert [event for _, event, _ in emits(terminal)] == ["terminal:shell_list"]
    for cwd in [str(tmp_path / "missing"), __file__]:
        refused = terminal.run(_failure(backend._create_terminal_shell_for_project(active, cwd=cwd, client_id=None)))
        assert (refused.kind, refused.detail) == ("invalid", "Terminal CWD must be a directory")
    assert len(spawner) == 1 and ProjectSidecar.load_or_create(active).get_terminal_shell_ids() == ["t-1"]


async def _failure(coroutine):
    try:
        await coroutine
    except Exception as error:
        return error
    raise AssertionError("no failure")


def track(project, *shell_ids):
    sidecar = ProjectSidecar.load_or_create(project)
    for shell_id in shell_ids:
        sidecar.add_terminal_shell_id(shell_id)
    sidecar.save()


@pytest.mark.parametrize("title, stored", [
    ("  sixteen chars!! ", "sixteen chars!!"), ("x" * 16, "x" * 16), (123, "123"), (None, None), ("   ", None)])
def test_titles(terminal, active, title, stored):
    from app.apps.code_zov import terminal_shell_facts as facts

    track(active, "t-1")
    facts.record_terminal_shell_fact(SHELLS["t-1"])
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-1", project_path=active))
    terminal.bridge.ops.clear()
    reply = request(terminal, "shell.title", shell_id="t-1", title=title)
    assert reply["ok"] and reply["result"]["title"] == stored
    assert reply["result"]["shell_list"]["shells"][0]["display_label"] == (stored or "Terminal 1")
    assert [(room, event) for room, event, _ in emits(terminal)] == [("s1", "terminal:shell_list")]
    assert ProjectSidecar.load_or_create(active).get_terminal_shell_title("t-1") == stored


@pytest.mark.parametrize("shell_id, title, error", [
    ("t-1", "x" * 17, "title must be <= 16 characters"),
    ("t-untracked", "x" * 17, "Shell not found"),
    ("t-untracked", "ok", "Shell not found"),
    (" t-1", "ok", "Shell not found"),
    ("T-1", "ok", "Shell not found"),
    ("t-exited", "ok", "Shell not tracked for this project"),
])
def test_refused_titles(terminal, active, shell_id, title, error):
    track(active, "t-1")
    assert request(terminal, "shell.title", shell_id=shell_id, title=title) == {"id": "r1", "ok": False,
                                                                               "error": error}
    assert ProjectSidecar.load_or_create(active).get_terminal_shell_title("t-1") is None


def test_activate(terminal, active):
    track(active, "t-1", "t-2", "t-exited", "t-nopid", "t-gone")
    for sid in ["s1", "s2"]:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, "t-1", project_path=active))
    terminal.bridge.ops.clear()
    reply = request(terminal, "shell.activate", shell_id="t-2")
    assert reply["ok"] and reply["result"]["shell_id"] == "t-2"
    assert reply["result"]["shell_list"]["active_shell_id"] == "t-2"
    assert [(room, event, data["reason"]) for room, event, data in emits(terminal)] == [
        ("s1", "terminal:rebind_required", "terminal activate"), ("s2", "terminal:rebind_required", "terminal activate")]
    # Once no longer listed, an ended terminal is still the project's while its record says so.
    for shell_id, then in [("t-exited", "Shell not tracked for this project"),
                           ("t-nopid", "Shell not tracked for this project"), ("t-gone", "Shell not found")]:
        assert request(terminal, "shell.activate", shell_id=shell_id)["error"] == "Shell is not running"
        assert request(terminal, "shell.activate", shell_id=shell_id)["error"] == then
    assert ProjectSidecar.load_or_create(active).get_terminal_shell_ids() == ["t-1", "t-2"]
    assert terminal.deliver("terminal:request", data={"id": "x", "method": "shell.activate",
                                                      "params": ["t-1"]})["error"] == MALFORMED_ID


@pytest.mark.parametrize("method", ["shell.destroy", "shell.remove"])
def test_destroy_and_remove(terminal, active, monkeypatch, method):
    removed = []

    async def destroy_editor_shell(shell_id):
        removed.append(shell_id)
        return shell_id == "t-1"

    monkeypatch.setattr(state, "_terminal_shell", types.SimpleNamespace(destroy_editor_shell=destroy_editor_shell))
    track(active, "t-1", "t-2")
    assert request(terminal, method, shell_id="t-1") == {
        "id": "r1", "ok": True, "result": {"id": "t-1", "shell_list": {"active_shell_id": None, "shells": []}}}
    assert request(terminal, method, shell_id="t-2")["error"] == "Failed to destroy shell"
    assert removed == ["t-1", "t-2"]
    assert ProjectSidecar.load_or_create(active).get_terminal_shell_ids() == ["t-2"]


def test_programs_are_the_children_of_the_shell(terminal, active, monkeypatch):
    import os
    import subprocess
    # This process stands in for the shell: its child is what the shell runs.
    monkeypatch.setitem(SHELLS, "t-1", {**SHELLS["t-1"], "pid": os.getpid()})
    track(active, "t-1", "t-2")
    child = subprocess.Popen(["sleep", "61.5"])
    try:
        reply = request(terminal, "shell.programs", shell_id="t-1")
        assert reply["ok"] and reply["result"]["shell_id"] == "t-1"
        assert "sleep 61.5" in reply["result"]["programs"]
    finally:
        child.kill()
        child.wait()
    assert request(terminal, "shell.programs", shell_id="t-exited")["error"] == "Shell not tracked for this project"
    assert request(terminal, "shell.programs", shell_id="")["error"] == MALFORMED_ID


MALFORMED_ID = "shell_id must be a non-empty text of at most 256 printable characters"
NAMING_NO_SHELL = [{}, {"shell_id": ""}, {"shell_id": None}, {"shell_id": 5}, {"shell_id": ["t-1"]},
                   {"shell_id": "t-\x001"}, {"shell_id": "t-1\n"}, {"shell_id": "x" * (1 << 20)},
                   {"shell_id": "x" * 257}]


@pytest.mark.parametrize("method", ["shell.destroy", "shell.remove"])
def test_destroy_of_an_id_that_names_no_shell_is_refused(terminal, active, monkeypatch, method):
    asked = []

    async def destroy_editor_shell(shell_id):
        asked.append(shell_id)
        return True  # the shell manager's answer for a shell that is gone

    monkeypatch.setattr(state, "_terminal_shell", types.SimpleNamespace(destroy_editor_shell=destroy_editor_shell))
    track(active, "t-1")
    replies = [terminal.deliver("terminal:request", sid="any", data={"id": "r1", "method": method, "params": params})
               for params in NAMING_NO_SHELL]
    assert replies == [{"id": "r1", "ok": False, "error": MALFORMED_ID}] * len(NAMING_NO_SHELL)
    assert asked == []
    # Well formed, and no shell's: the shell manager would take it for one removed already.
    for shell_id in ("*", "../../../x", "vlm_1_1_1_1", "x" * 256):
        assert request(terminal, method, shell_id=shell_id) == {"id": "r1", "ok": False, "error": "Shell not found"}
    assert asked == []
    assert ProjectSidecar.load_or_create(active).get_terminal_shell_ids() == ["t-1"]


def test_history(terminal, tmp_path, monkeypatch):
    log = tmp_path / "t-1.log"
    log.write_bytes(b"$ ")
    monkeypatch.setitem(SHELLS, "t-1", {**SHELLS["t-1"], "stdout_log": str(log)})
    reply = request(terminal, "shell.history", shell_id="t-1", cols="120")
    from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
    terminal.run(terminal_screen_projections.discard("t-1"))
    assert reply["ok"] and (reply["result"]["cols"], reply["result"]["rows"]) == (120, 24)
    assert reply["result"]["output_offset"] == 2
    assert request(terminal, "shell.history", shell_id="nobody")["error"] == "Shell not found"
