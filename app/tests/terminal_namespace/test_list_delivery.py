"""Terminal lists and closing notices, as the real socket server hands them to the worker's bridge,
built from real sidecar files and the fact cache."""

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov import terminal_shell_facts as facts
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import state
from app.tests.terminal_namespace.conftest import Stalled


@pytest.fixture
def project(project_root):
    sidecar = ProjectSidecar.load_or_create(project_root)
    for shell_id in ["t-1", "t-exited", "t-2"]:
        sidecar.add_terminal_shell_id(shell_id)
    sidecar.add_terminal_shell_id("t-1", activate=True)
    sidecar.set_terminal_shell_title("t-1", "Build")
    sidecar.save()
    facts.record_terminal_shell_fact({"id": "t-1", "label": "code-editor-terminal:p:0123abcd:1",
                                      "status": "running", "pid": 11})
    facts.record_terminal_shell_fact({"id": "t-exited", "label": "code-editor-terminal:p:0123abcd:3",
                                      "status": "exited", "pid": 13, "exit_code": 3})
    return project_root


LIST = {"active_shell_id": "t-1", "shells": [
    {"id": "t-1", "title": "Build", "display_label": "Build", "status": "live", "pid": 11}]}


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def bind(terminal, project, bound):
    for sid, shell_id, path in bound:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id, project_path=path))
    terminal.bridge.ops.clear()


def test_a_registered_socket_gets_its_projects_list_without_a_type(terminal, project):
    for path in [None, ""]:
        terminal.run(backend._emit_terminal_shell_list_to_sid("s1", path))
    assert emits(terminal) == []
    terminal.run(backend._emit_terminal_shell_list_to_sid("s1", project))
    assert emits(terminal) == [("s1", "terminal:shell_list", LIST)]
    assert list(emits(terminal)[0][2]) == ["active_shell_id", "shells"]
    terminal.bridge.fail_socket_op = RuntimeError("socket full")
    terminal.run(backend._emit_terminal_shell_list_to_sid("s1", project))  # swallowed


def test_a_broadcast_reaches_the_sockets_of_that_exact_path(terminal, project):
    bind(terminal, project, [("s1", "t-1", project), ("s2", "t-1", project + "/"), ("s3", "t-2", None),
                             ("s4", "t-2", project)])
    terminal.server.attach(Stalled(terminal.bridge, "s1"))
    terminal.run(backend._broadcast_terminal_shell_list(project))
    typed = {"type": "shell_list", **LIST}
    assert emits(terminal) == [("s4", "terminal:shell_list", typed)]
    assert list(emits(terminal)[0][2])[0] == "type"
    terminal.bridge.ops.clear()
    state._terminal_sio = None
    terminal.run(backend._broadcast_terminal_shell_list(project))
    assert emits(terminal) == []


def test_a_facts_change_refreshes_the_active_project_and_closes_ended_shells(terminal, project):
    bind(terminal, project, [("s1", "t-1", project), ("s2", "t-exited", project), ("s3", "t-2", None),
                             ("s4", "t-exited", "/elsewhere")])
    get_history_store().set_active_project(None)
    terminal.run(facts.notify_terminal_facts_changed())
    assert emits(terminal) == []
    get_history_store().set_active_project(project)
    terminal.run(facts.notify_terminal_facts_changed())
    sent = emits(terminal)
    typed = {"type": "shell_list", **LIST}
    assert sent[:2] == [("s1", "terminal:shell_list", typed), ("s2", "terminal:shell_list", typed)]
    exited, missing = "\r\n\r\n[exited: 3]\r\n", "\r\n\r\n[missing]\r\n"
    notices = [(sid, event, {k: v for k, v in data.items() if k != "ts"}) for sid, event, data in sent[2:]]
    assert notices == [
        ("s2", "terminal:output", {"shell_id": "t-exited", "data": exited}),
        ("s2", "terminal:closed", {"shell_id": "t-exited", "status": "exited", "exit_code": 3, "marker": exited}),
        ("s3", "terminal:output", {"shell_id": "t-2", "data": missing}),
        ("s3", "terminal:closed", {"shell_id": "t-2", "status": "missing", "exit_code": None, "marker": missing}),
        ("s4", "terminal:output", {"shell_id": "t-exited", "data": exited}),
        ("s4", "terminal:closed", {"shell_id": "t-exited", "status": "exited", "exit_code": 3, "marker": exited})]
    assert all(isinstance(data["ts"], int) for _, event, data in sent if event == "terminal:closed")
    # A socket too full to be told falls behind alone: the others are told, it leaves its shell's room
    # and is owed a notice to register again.
    terminal.bridge.ops.clear()
    terminal.server.attach(Stalled(terminal.bridge, "s3"))
    terminal.run(facts.notify_terminal_facts_changed())
    assert [sid for sid, event, _ in emits(terminal) if event != "terminal:shell_list"] == ["s2", "s2", "s4", "s4"]
    assert "terminal:shell:t-2" not in terminal.rooms("s3") and list(state._terminal_behind_notices) == ["s3"]
    terminal.deliver("disconnect", sid="s3")
    assert state._terminal_behind_notices == {}
