"""Scroll lines, editor and session state, recent-file close, foreground clear, diagnostics export and
the git requests' parameters, on real history, sidecar and project files read back with json."""

import hashlib
import json
import os
import stat

import pytest

from app.apps.code_zov import core_read
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.host import diagnostics_export_backend as diagnostics
from app.apps.code_zov.host import git_backend, recent_files_backend, state_backend, transport_state_backend
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.host.support import CLIENT, Facts, make_project, sidecar_document


def strict_json(data: bytes):
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    return json.loads(data, parse_constant=refuse)


@pytest.fixture
def project(tmp_path, app_env):
    path = make_project(tmp_path, history=app_env)
    app_env.set_active_project(path)
    return path


# ------------------------------------------------------------------------------------- scroll line

@pytest.mark.parametrize("value, expected", [
    ("42.5", 42.5), (" 1e3 ", 1000.0), (7, 7.0), (-3, -3.0), (0.25, 0.25), (0, 0.0),
    (True, None), ("12a", None), ("nan", None), ("inf", None), ("-Infinity", None), ("1e999", None), (10 ** 400, None),
    ([1], None), ({"n": 1}, None),
])
def test_coerce_float(value, expected):
    if expected is None:
        with pytest.raises((ValueError, OverflowError)):
            state_backend._coerce_float(value)
    else:
        assert state_backend._coerce_float(value) == expected


@pytest.mark.parametrize("data, message", [
    ({}, "path is required"), ({"path": "  ", "scroll_line": 3}, "path is required"),
    ({"path": "a"}, "scroll_line is required"), ({"path": "a", "scroll_line": None}, "scroll_line is required"),
    ({"path": "a", "scroll_line": True}, "scroll_line must be a number"),
    ({"path": "a", "scroll_line": "nan"}, "scroll_line must be a number"),
    ({"path": "a", "scroll_line": "1e999"}, "scroll_line must be a number"),
])
def test_scroll_refusals(project, domain, data, message):
    before = ProjectSidecar.get_sidecar_path(project).read_bytes()
    with pytest.raises(ValueError, match=f"^{message}$"):
        domain.run(state_backend.handle_host_file_scroll_update_request(data, source_name="me"))
    assert ProjectSidecar.get_sidecar_path(project).read_bytes() == before
    strict_json(before)


def test_scroll_lines_are_stored_per_project(project, tmp_path, app_env, domain):
    file = os.path.join(project, "a.py")
    answer = domain.run(state_backend.handle_host_file_scroll_update_request(
        {"path": f" {file} ", "scroll_line": None, "scrollLine": 12}, source_name="me"))
    assert answer == {"ok": True, "data": {"updated": True}}
    assert strict_json(ProjectSidecar.get_sidecar_path(project).read_bytes())["scroll_lines"] == {file: 12.0}
    again = domain.run(state_backend.handle_host_file_scroll_update_request({"path": file, "scroll_line": "12"},
                                                                            source_name="me"))
    assert again["data"]["updated"] is False
    other = make_project(tmp_path, "other")
    domain.run(state_backend.handle_host_file_scroll_update_request(
        {"path": "x", "scroll_line": 0, "project": other}, source_name="me"))
    assert sidecar_document(other)["scroll_lines"] == {"x": 0.0}
    app_env.set_active_project(None)
    with pytest.raises(ValueError, match="^no project selected$"):
        domain.run(state_backend.handle_host_file_scroll_update_request(
            {"path": "x", "scroll_line": 1, "project": "  "}, source_name="me"))


# ----------------------------------------------------------------------------- editor and session

def test_editor_state_without_session(app_env):
    answer = transport_state_backend.handle_editor_state_get()
    assert list(answer) == ["view_state", "session_state"] and answer["session_state"] == {}
    assert "theme" in answer["view_state"] and "enableLsp" in answer["view_state"]


@pytest.mark.parametrize("data, message", [
    ({"unsaved": 1}, "unsaved must be a boolean"), ({"unsaved": None}, "unsaved must be a boolean"),
    ({"activeProject": 5, "unsaved": "yes"}, "activeProject must be a string or null"),
    ({"currentPath": "/a", "lastSha256": ["x"]}, "lastSha256 must be a string or null"),
])
def test_a_failing_session_key_stores_nothing(app_env, data, message):
    app_env.update_session_state({"currentPath": "/before"})
    before = app_env.path.read_bytes()
    with pytest.raises(ValueError, match=f"^{message}$"):
        transport_state_backend.handle_session_update(data)
    assert app_env.path.read_bytes() == before


def test_session_update_merges_and_stamps(app_env):
    app_env.update_session_state({"currentPath": "/before", "other": 1})
    answer = transport_state_backend.handle_session_update({"currentPath": None, "unsaved": True, "updatedAt": "u",
                                                            "ignored": 3})
    stored = json.loads(app_env.path.read_bytes())["session_state"]
    assert stored == answer and answer["currentPath"] is None and answer["unsaved"] is True
    assert answer["other"] == 1 and answer["updatedAt"] == "u" and answer["updated_at"].endswith("Z")
    assert "ignored" not in answer
    stamp = answer["updated_at"]
    assert transport_state_backend.handle_session_update({})["updated_at"] >= stamp
    assert transport_state_backend.handle_editor_state_get()["session_state"]["currentPath"] is None


# ------------------------------------------------------------------------ recent files, foreground

def test_closing_a_recent_file(project, app_env, domain, bus):
    file = os.path.join(project, "a.py")
    open(file, "w").close()
    app_env.record_file_activity(project, file)
    facts = Facts(bus, "DocumentClosed")
    answer = domain.run(recent_files_backend.handle_host_recent_file_close_request(
        {"path": f" {file} "}, source_name="ui_ipc_rpc"))
    assert answer["removed"] is True and answer["openState"]["recents"] == []
    [event] = facts.wait(1)
    assert event.source == "ui_ipc_rpc:recent_file_close" and event.payload["closedPath"] == file
    assert sidecar_document(project)["recent_files"] == []
    again = domain.run(recent_files_backend.handle_host_recent_file_close_request({"path": file}, source_name="s"))
    assert again["removed"] is False and len(facts.events) == 1


@pytest.mark.parametrize("params, message", [({"path": "  "}, "path_required"), ({}, "path_required")])
def test_close_refusals(project, domain, params, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        domain.run(recent_files_backend.handle_host_recent_file_close_request(params, source_name="s"))


def test_without_active_project_close_and_clear_fail_first(app_env, domain):
    with pytest.raises(RuntimeError, match="^active_project_missing$"):
        domain.run(recent_files_backend.handle_host_recent_file_close_request({}, source_name="s"))
    with pytest.raises(RuntimeError, match="^active_project_missing$"):
        domain.run(recent_files_backend.handle_host_client_foreground_clear_request(
            {"clientInstanceId": CLIENT, "clientRole": "secondary"}, source_name="s"))


@pytest.mark.parametrize("params, error, message", [
    ({"clientInstanceId": "", "clientRole": "primary"}, ValueError, "client_identity_required"),
    ({"clientInstanceId": CLIENT, "clientRole": "primary"}, PermissionError, "secondary_client_required"),
    ({"clientInstanceId": CLIENT}, PermissionError, "secondary_client_required"),
])
def test_foreground_clear_refusals_change_nothing(project, domain, params, error, message):
    before = ProjectSidecar.get_sidecar_path(project).read_bytes()
    with pytest.raises(error, match=f"^{message}$"):
        domain.run(recent_files_backend.handle_host_client_foreground_clear_request(params, source_name="s"))
    assert ProjectSidecar.get_sidecar_path(project).read_bytes() == before


def test_a_secondary_window_clears_its_foreground(project, app_env, domain, bus):
    file = os.path.join(project, "a.py")
    open(file, "w").close()
    app_env.record_file_activity(project, file)
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.set_client_foreground(CLIENT, file, client_role="secondary")
    sidecar.save()
    facts = Facts(bus, "ClientForegroundChanged")
    answer = domain.run(recent_files_backend.handle_host_client_foreground_clear_request(
        {"clientInstanceId": CLIENT, "clientRole": "secondary"}, source_name="me"))
    assert answer["ok"] is True and answer["clientForeground"]["path"] is None
    assert answer["clientForeground"]["reason"] == "secondary_editor_closed"
    assert sidecar_document(project)["client_foregrounds"][CLIENT]["path"] is None
    [event] = facts.wait(1)
    assert event.source == "me:secondary_editor_close" and event.payload["projectEditorSnapshot"] is True


# ---------------------------------------------------------------------------------- diagnostics

def export(domain, data):
    return domain.run(diagnostics.handle_diagnostics_export(data, source_name=CLIENT))


def test_diagnostics_folder(project, domain):
    folder = os.path.join(project, ".code_zov", "diagnostics")
    assert export(domain, {"action": "directory"}) == {"exists": False, "path": folder}
    assert not os.path.exists(os.path.join(project, ".code_zov"))
    assert export(domain, {"action": "mkdir"}) == {"exists": True, "path": folder}
    assert export(domain, {"action": "mkdir"}) == {"exists": True, "path": folder}


@pytest.mark.parametrize("data, message", [
    ({"action": None}, "Unknown diagnostic export action"), ({"action": "Write"}, "Unknown diagnostic export action"),
    ({"path": "a.txt"}, "path and content are required"), ({"path": "a", "content": 3}, "path and content are required"),
    ({"path": "", "content": ""}, "path and content are required"),
    ({"path": "../x", "content": "", "op_id": "o"}, "Export path is outside the project"),
    ({"path": "/etc/x", "content": "", "op_id": "o"}, "Export path is outside the project"),
    ({"path": "{p}2/x", "content": "", "op_id": "o"}, "Export path is outside the project"),
    ({"path": "a.txt", "content": "x"}, "op_id is required"),
    ({"path": "a.txt", "content": "x", "op_id": 5}, "op_id is required"),
])
def test_export_refusals_write_nothing(project, domain, data, message):
    data = {key: value.format(p=project) if isinstance(value, str) else value for key, value in data.items()}
    os.makedirs(project + "2", exist_ok=True)
    before = sorted(os.listdir(os.path.dirname(project)))
    with pytest.raises(ValueError, match=f"^{message}$"):
        export(domain, data)
    assert sorted(os.listdir(os.path.dirname(project))) == before and not os.path.exists(os.path.join(project, "a.txt"))
    assert os.listdir(project + "2") == []


@pytest.mark.parametrize("umask", [0o022, 0o002], indirect=True, ids=oct)
def test_export_writes_like_a_save(umask, project, domain):
    answer = export(domain, {"path": f"{project}/.code_zov/diagnostics/report.txt", "content": "", "op_id": ""})
    assert answer["ok"] is True and answer["data"]["size"] == 0
    # A file of the project, made as any other new file is.
    report = os.path.join(project, ".code_zov", "diagnostics", "report.txt")
    assert stat.S_IMODE(os.stat(report).st_mode) == 0o666 & ~umask
    script = os.path.join(project, "run.sh")
    with open(script, "w") as file:
        file.write("old")
    os.chmod(script, 0o751)
    file_ops.set_project_root(project)
    events = []
    token = core_read.subscribe(script, "someone", events.append)
    try:
        answer = export(domain, {"path": "run.sh", "content": "#!/bin/sh\n", "op_id": "op-1"})
    finally:
        core_read.unsubscribe(token)
    assert answer["ok"] is True and open(script).read() == "#!/bin/sh\n"
    assert stat.S_IMODE(os.stat(script).st_mode) == 0o751
    digest = hashlib.sha256(b"#!/bin/sh\n").hexdigest()
    assert answer["data"]["sha256"] == digest
    acks = [event for event in events if event["type"] == "save_ack"]
    assert [(event["op_id"], event["client_id"], event["path"]) for event in acks] == [("op-1", CLIENT, script)]
    assert [event["sha256"] for event in events if event["type"] == "diff_changed"] == [digest]


def test_an_unsaved_buffer_is_never_overwritten(project, app_env, domain):
    target = os.path.join(project, "a.txt")
    with open(target, "w") as file:
        file.write("disk")
    app_env.upsert_cached_document(project, target, "unsaved", "0" * 64, "r", "s", "sr", 1, 2)
    assert export(domain, {"path": "a.txt", "content": "new"}) == {"ok": False, "error": "DRAFT_EXISTS"}
    assert open(target).read() == "disk"


def test_links_never_lead_the_export_outside(project, tmp_path, domain):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, os.path.join(project, ".code_zov"))
    with pytest.raises(ValueError, match="^Diagnostic directory is outside the project$"):
        export(domain, {"action": "mkdir"})
    with pytest.raises(ValueError, match="^Export path is outside the project$"):
        export(domain, {"path": ".code_zov/diagnostics/x", "content": "x", "op_id": "o"})
    os.symlink(outside / "f", os.path.join(project, "inner"))
    with pytest.raises(ValueError, match="^Export path is outside the project$"):
        export(domain, {"path": "inner", "content": "x", "op_id": "o"})
    assert list(outside.iterdir()) == []


# -------------------------------------------------------------------------------------------- git

@pytest.mark.parametrize("value, expected", [(" main ", "main"), ("", None), ("  ", None), (3, None), (None, None)])
def test_string_param(value, expected):
    assert git_backend._string_param({"name": value}, "name") == expected


@pytest.mark.parametrize("handler, params, message", [
    ("handle_host_git_branch_checkout_request", {"name": " "}, "Branch name required"),
    ("handle_host_git_branch_create_request", {"name": 4}, "Branch name required"),
    ("handle_host_git_remote_add_request", {"name": "origin", "url": " "}, "Name and URL required"),
    ("handle_host_git_remote_add_request", {"url": "u"}, "Name and URL required"),
    ("handle_host_git_branches_list_request", {}, "No project selected"),
])
def test_git_refusals_come_before_the_project_and_the_service(app_env, domain, git_peer, handler, params, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        domain.run(getattr(git_backend, handler)(params, source_name="s"))
    assert git_peer.transport.envelopes == []


def test_git_requests_on_the_active_project(project, app_env, domain, git_peer):
    listed = domain.run(git_backend.handle_host_git_branches_list_request({}, source_name="s"))
    assert listed == {"current": "main", "branches": ["main"]}
    checked = domain.run(git_backend.handle_host_git_branch_checkout_request({"name": " dev "}, source_name="s"))
    assert checked == listed
    sent = [(envelope.method, envelope.params.get("name")) for envelope in git_peer.transport.envelopes]
    assert ("git.branchCheckout", "dev") in sent
    added = domain.run(git_backend.handle_host_git_remote_add_request({"name": "up", "url": "u"}, source_name="s"))
    assert added == {"ok": True, "origin": ""}
    assert json.loads(app_env.path.read_bytes())["projects"][project]["origin"] is None
    os.rename(project, project + "-gone")
    with pytest.raises(FileNotFoundError, match=f'^Project "{project}" not found$'):
        domain.run(git_backend.handle_host_git_branches_list_request({}, source_name="s"))


def test_a_service_that_names_no_current_branch_answers_head(project, domain, git_peer):
    def detached(method, params):
        return {"dto": "GitBranchList", "version": 1, "root": params["root"], "current": None,
                "branches": [{"name": "main", "current": False, "remote": False}]}
    git_peer.answer = detached
    assert domain.run(git_backend.handle_host_git_branches_list_request({}, source_name="s")) == {
        "current": "HEAD", "branches": ["main"]}
