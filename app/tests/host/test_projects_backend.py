"""The Projects view's list, open, remove and reset on real history and sidecar files, read back with
Python's json."""

import json
import os

import pytest

from app.apps.code_zov import diff_helper
from app.apps.code_zov.host import projects_backend as backend
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.worker_services import git_service
from app.tests.host.support import Facts, make_project, sidecar_document


def history_document(history) -> dict:
    return json.loads(history.path.read_bytes())


def test_an_empty_history_lists_nothing(app_env, domain):
    assert domain.run(backend.handle_projects_list()) == {"ok": True, "data": []}


def test_twelve_projects_with_their_sidecar_metadata(tmp_path, app_env, domain):
    projects = [make_project(tmp_path, f"p{n:02}", history=app_env) for n in range(13)]
    app_env.set_active_project(projects[5])
    bare = projects[7]
    ProjectSidecar.get_sidecar_path(bare).unlink()
    damaged = projects[9]
    path = ProjectSidecar.get_sidecar_path(damaged)
    path.write_text(json.dumps({"version": 1, "session_count": "three", "drafts": {}}))
    counted = projects[11]
    path = ProjectSidecar.get_sidecar_path(counted)
    path.write_text(json.dumps({"version": 1, "session_count": 4, "last_boot_at": "2026-01-01T00:00:00Z",
                                "drafts": {"/x": {"content": "a"}, "/y": {"content": "b"}}}))
    listed = domain.run(backend.handle_projects_list())["data"]
    # twelve kept, most recently opened first: the active one moved to the front
    assert [entry["path"] for entry in listed] == [projects[5], *[p for p in reversed(projects[1:]) if p != projects[5]]]
    by_path = {entry["path"]: entry for entry in listed}
    assert list(by_path[counted]) == ["path", "label", "opened_at", "is_active", "sidecar_path", "sidecar_exists",
                                      "session_count", "last_boot_at", "draft_count"]
    assert (by_path[counted]["session_count"], by_path[counted]["last_boot_at"], by_path[counted]["draft_count"]) == (
        4, "2026-01-01T00:00:00Z", 2)
    assert by_path[bare]["sidecar_exists"] is False
    assert (by_path[bare]["session_count"], by_path[bare]["last_boot_at"], by_path[bare]["draft_count"]) == (None, None, 0)
    assert "metadata_error" not in by_path[bare]
    assert by_path[damaged]["sidecar_exists"] is True and "session_count" in by_path[damaged]["metadata_error"]
    assert (by_path[damaged]["session_count"], by_path[damaged]["draft_count"]) == (None, 0)
    assert [entry["is_active"] for entry in listed].count(True) == 1 and by_path[projects[5]]["is_active"]
    assert by_path[projects[1]]["label"] == "p01" and by_path[projects[1]]["opened_at"]
    assert by_path[projects[1]]["sidecar_path"] == str(ProjectSidecar.get_sidecar_path(projects[1]))


def test_open_checks_the_recent_projects_then_opens(tmp_path, app_env, domain, home):
    project = make_project(home, "known", history=app_env)
    with pytest.raises(ValueError, match="^Project is no longer in recent projects; refresh Projects$"):
        domain.run(backend.handle_projects_open({"path": str(tmp_path / "other")}, source_name="me"))
    result = domain.run(backend.handle_projects_open({"path": " ~/known "}, source_name="me"))
    assert result["ok"] is True and result["path"] == project and app_env.get_active_project() == project


@pytest.mark.parametrize("handler", ["handle_projects_open", "handle_projects_remove", "handle_projects_reset"])
@pytest.mark.parametrize("data", [{}, {"path": ""}, {"path": 4}])
def test_a_path_is_required(app_env, domain, handler, data):
    with pytest.raises(ValueError, match="^path is required$"):
        domain.run(getattr(backend, handler)(data, source_name="me"))


def test_refused_remove_and_reset_leave_the_files_unchanged(tmp_path, app_env, domain):
    active = make_project(tmp_path, "active", history=app_env)
    other = make_project(tmp_path, "other", history=app_env)
    app_env.set_active_project(active)
    before = {path: path.read_bytes() for path in (app_env.path, ProjectSidecar.get_sidecar_path(active),
                                                   ProjectSidecar.get_sidecar_path(other))}
    with pytest.raises(ValueError, match="^Project is now active; refresh Projects and confirm Reset instead$"):
        domain.run(backend.handle_projects_remove({"path": active}, source_name="me"))
    with pytest.raises(ValueError, match="^Active project changed; refresh Projects and confirm Reset again$"):
        domain.run(backend.handle_projects_reset({"path": other}, source_name="me"))
    assert {path: path.read_bytes() for path in before} == before


def test_a_removed_project_and_its_sidecar_stay_gone(tmp_path, app_env, domain):
    project = make_project(tmp_path, history=app_env)
    held = ProjectSidecar.load_or_create(project)  # a live object that still holds the old document
    held.record_file_activity(os.path.join(project, "a.txt"))
    result = domain.run(backend.handle_projects_remove({"path": project}, source_name="me"))
    assert result == {"ok": True, "data": {"removed": True, "sidecar_deleted": True, "is_active": False}}
    assert not ProjectSidecar.get_sidecar_path(project).exists()
    held.save()  # whoever saves the live object later writes an empty document, not the removed one
    assert "recent_files" not in sidecar_document(project)
    ProjectSidecar.get_sidecar_path(project).unlink()
    assert [entry["path"] for entry in history_document(app_env)["recent_projects"]] == []
    assert project not in history_document(app_env)["projects"]
    with pytest.raises(ValueError, match="refresh Projects$"):
        domain.run(backend.handle_projects_remove({"path": project}, source_name="me"))


def test_removing_a_project_without_sidecar(tmp_path, app_env, domain):
    project = make_project(tmp_path, history=app_env)
    ProjectSidecar.get_sidecar_path(project).unlink()
    result = domain.run(backend.handle_projects_remove({"path": project}, source_name="me"))
    assert result["data"]["sidecar_deleted"] is False and not ProjectSidecar.get_sidecar_path(project).exists()


def test_reset_clears_history_and_sidecar_then_announces_in_order(tmp_path, app_env, domain, bus):
    project = make_project(tmp_path, history=app_env)
    file = os.path.join(project, "a.txt")
    open(file, "w").close()
    app_env.set_active_project(project)
    app_env.touch_file(project, file)
    app_env.set_diff_base(project, "main~1")
    app_env.set_project_origin(project, "https://example.invalid/r.git")
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.add_tracked_job("job-1")
    sidecar._data["session_cache"] = {"k": {"updated_at": "t"}}
    sidecar.save()
    revision = sidecar.get_open_state_revision()
    diff_key = (os.path.realpath(project), "a.txt", "HEAD")
    diff_helper._DIFF_CACHE[diff_key] = diff_helper.DiffCacheEntry(0.0, {})
    git_service.get_snapshot(project)
    assert git_service.get_cached_snapshot(project) is not None
    facts = Facts(bus, "OpenStateChanged", "GitDiffBaseChanged")
    result = domain.run(backend.handle_projects_reset({"path": project}, source_name="ui_ipc_rpc"))
    assert result == {"ok": True, "data": {"history_reset": True, "is_active": True}}
    stored = sidecar_document(project)
    assert stored["recent_files"] == [] and stored["tracked_jobs"] == [] and stored["diff_base"] == "HEAD"
    assert "session_cache" not in stored and stored["open_state_revision"] > revision
    entry = history_document(app_env)["projects"][project]
    assert (entry["files"], entry["last_file"], entry["diff_base"], "origin" in entry) == ([], None, "HEAD", False)
    events = facts.wait(2)
    assert [(event.type, event.source) for event in events] == [
        ("OpenStateChanged", "ui_ipc_rpc:projects_reset"), ("GitDiffBaseChanged", "ui_ipc_rpc:projects_reset")]
    assert events[0].payload["openState"]["reason"] == "no_file"
    assert events[1].payload["ref"] == "HEAD" and events[1].payload["refresh"] is True
    assert len(events[1].payload["selectionRevision"]) == 32
    assert git_service.get_cached_snapshot(project) is None and diff_key not in diff_helper._DIFF_CACHE


def test_reset_of_a_project_without_history_entry_runs_nothing_further(tmp_path, app_env, domain, bus):
    project = make_project(tmp_path, history=app_env)
    app_env.set_active_project(project)
    raw = history_document(app_env)
    del raw["projects"][project]
    app_env.path.write_text(json.dumps(raw))
    app_env._load()
    sidecar = ProjectSidecar.load_or_create(project)
    revision = sidecar.get_open_state_revision()
    facts = Facts(bus, "OpenStateChanged", "GitDiffBaseChanged")
    with pytest.raises(RuntimeError, match="^Project history could not be reset$"):
        domain.run(backend.handle_projects_reset({"path": project}, source_name="me"))
    assert sidecar_document(project).get("open_state_revision", 0) == revision and facts.events == []
