"""The connect snapshot over a real project and sidecar, its push to one client, the open-state
replay on the real fact bus, and the hub's state right after it loads."""

import json

import pytest

from app.apps.code_zov import open_state_backend
from app.apps.code_zov.monaco_editor import editor_client_registry as registry
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import MAX_EDITOR_DOCUMENT_BYTES
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, B, sent
from app.tests.worker_core.support import home_env, run_child

FIXED = ["project", "comparison", "session_state", "preferences", "currentPath", "serverRun"]


@pytest.fixture
def project(stores, tmp_path, home):
    history, _ = stores
    root = tmp_path / "proj"
    root.mkdir()
    (root / "a.py").write_text("a = 1\n")
    ProjectSidecar.load_or_create(str(root)).save()
    write_client_document_open(str(root), str(root / "a.py"), A)
    history._data["active_project"] = str(root)
    return root


@pytest.fixture
def clients():
    yield registry
    registry._IDENTITY_BY_SID.clear()


def test_without_an_active_project(stores):
    history, _ = stores
    snapshot = hub.editor_runtime_build_connect_snapshot(client_instance_id=A)
    assert list(snapshot) == FIXED + ["clientInstanceId"]
    assert (snapshot["project"], snapshot["comparison"]["ref"], snapshot["preferences"], snapshot["currentPath"]) == \
        (None, "HEAD", {}, None)
    assert snapshot["session_state"] == history.get_session_state()
    assert isinstance(snapshot["comparison"]["revision"], int)


@pytest.mark.parametrize("client_id, role, client_role, keys, current, file", [
    (A, "", None, ["clientInstanceId", "openState", "clientForeground", "file"], "a.py", True),
    (None, "", None, [], None, False),                                          # the boot snapshot
    (A, "host", None, ["clientInstanceId", "openState", "clientForeground"], "a.py", False),
    (B, "", "secondary", ["clientInstanceId", "openState", "clientForeground"], None, False),
    (B, "", "Secondary", ["clientInstanceId", "openState", "clientForeground", "file"], "a.py", True),
    ("client_abc", "", None, ["clientInstanceId", "openState"], None, False),  # the foreground read fails
])
def test_the_snapshot_table(project, client_id, role, client_role, keys, current, file):
    snapshot = hub.editor_runtime_build_connect_snapshot(client_instance_id=client_id, role=role,
                                                         client_role=client_role)
    assert list(snapshot) == FIXED + keys
    assert snapshot["project"] == str(project) and snapshot["currentPath"] == (current and str(project / current))
    assert snapshot["preferences"]["project"]["path"] == str(project)
    if "clientForeground" in keys:
        assert snapshot["clientForeground"]["clientRole"] == ("secondary" if client_role == "secondary" else "primary")
    if file:
        assert (snapshot["file"]["content"], snapshot["file"]["reason"]) == ("a = 1\n", "disk")
        assert snapshot["file"]["request_id"].startswith("diag_") and snapshot["file"]["request_id"].endswith("_rpc")


def test_a_foreground_past_the_cap_still_connects(project):
    (project / "a.py").write_text("x" * (MAX_EDITOR_DOCUMENT_BYTES + 1))
    snapshot = hub.editor_runtime_build_connect_snapshot(client_instance_id=A)
    assert snapshot["currentPath"] == str(project / "a.py") and "file" not in snapshot


def test_reads_that_fail_leave_no_current_path(project, monkeypatch):
    def broken(project_path):
        raise OSError("sidecar unreadable")

    monkeypatch.setattr(open_state_backend.ProjectSidecar, "load_or_create", staticmethod(broken))
    snapshot = hub.editor_runtime_build_connect_snapshot(client_instance_id=A)
    assert list(snapshot) == FIXED + ["clientInstanceId"] and snapshot["currentPath"] is None


def test_pushing_one_clients_snapshot(domain, bridge, project, clients):
    clients.register_editor_client("s1", {"clientInstanceId": A, "windowId": None, "clientRole": "primary"})
    snapshot = domain.run(hub.editor_runtime_emit_client_ssot(A, "foreground_change"))
    (namespace, room, event, method, params), = sent(bridge)
    assert (namespace, room, event, method) == ("/rpc/editor", "code_zov:client:" + A, "rpc", "editor.state.ssot")
    assert params == json.loads(json.dumps(snapshot))
    assert snapshot["file"]["reason"] == "foreground_change"
    assert snapshot["file"]["request_id"].startswith("foreground_") and snapshot["file"]["request_id"].endswith("_" + A)
    with pytest.raises(ValueError, match="invalid_client_instance_id"):
        domain.run(hub.editor_runtime_emit_client_ssot("bad", "r"))


@pytest.mark.parametrize("source, fact_source", [("host", "host"), ("", "no_file"), (None, "no_file")])
def test_replaying_the_open_state(domain, bus, bridge, project, clients, source, fact_source):
    facts = []

    async def record(event):
        facts.append(event)

    bus.subscribe("OpenStateChanged", record)
    bus.subscribe("ClientForegroundChanged", record)
    for sid, client in (("s2", B), ("s1", A)):
        clients.register_editor_client(sid, {"clientInstanceId": client, "windowId": None, "clientRole": "primary"})
    open_state = domain.run(hub.editor_runtime_replay_sidecar_open_state(str(project), reason="no_file", source=source,
                                                                         project_generation=3))
    domain.run(bus._queue.join())
    assert open_state["projectPath"] == str(project) and open_state["reason"] == "no_file"
    assert [(f.type, f.payload.get("clientForeground", {}).get("clientInstanceId"), f.source, f.project_generation)
            for f in facts] == [("OpenStateChanged", None, fact_source, 3), ("ClientForegroundChanged", A, fact_source, 3),
                                ("ClientForegroundChanged", B, fact_source, 3)]
    assert all("projectEditorSnapshot" not in f.payload for f in facts)
    assert [room for _, room, *_ in sent(bridge)] == ["code_zov:client:" + A, "code_zov:client:" + B]


def test_the_state_right_after_loading(tmp_path):
    script = """
        import re
        from app.apps.code_zov import open_state_events
        from app.apps.code_zov.monaco_editor import editor_ws
        from app.apps.code_zov.monaco_editor.editor_ws import state
        from app.apps.code_zov.stores import get_history_store, get_preferences_store
        assert open_state_events._client_editor_ssot_projector is editor_ws.editor_runtime_emit_client_ssot
        assert (state._ISSUES_DUMP_WAITING, state._SAVE_SNAPSHOT_WAITING, state._LAST_SAVE_SHA) == ({}, {}, {})
        assert state._project_switch_seq == 0
        assert state._history_store is get_history_store() and state._preferences_store is get_preferences_store()
        assert state._wb_log.name == "editor_ws.workbench"
        assert re.fullmatch(r"project_switch_[0-9]+_1", editor_ws._next_project_switch_id())
        print("ok")
    """
    completed = run_child(script, env=home_env(tmp_path))
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "ok\n"
