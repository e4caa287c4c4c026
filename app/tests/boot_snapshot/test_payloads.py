"""The window-independent builders, over real stores, sidecars and files."""

import pytest

from app.apps.code_zov import boot_snapshot_backend as bsb
from app.apps.code_zov import stores
from app.apps.code_zov.project_sidecar import ProjectSidecar


def test_without_a_project_nothing_project_bound_is_built_and_the_watcher_test_is_not_asked():
    calls = []
    real = bsb._editor_snapshot_builder
    bsb.configure_boot_snapshot_dependencies(
        editor_snapshot_builder=lambda **kw: calls.append(kw) or real(**kw), watcher_availability=None)
    core = bsb._build_boot_snapshot_core()
    host = core["host_state"]
    assert list(core) == ["active_project", "host_state", "session_state", "editor_ssot", "ui_prefs",
                          "explorer_bootstrap"]
    assert core["active_project"] is None and core["explorer_bootstrap"] is None
    assert calls == [{"client_instance_id": None}]
    assert list(host) == ["activeProject", "activeProjectLabel", "activeProjectExists", "activeProjectMessage",
                          "lastFile", "lastFileLabel", "lastFileExists", "lastFileMessage", "recents", "preferences",
                          "currentPath", "openState", "unsaved", "editorState"]
    assert (host["activeProject"], host["activeProjectLabel"], host["activeProjectExists"],
            host["activeProjectMessage"]) == (None, "", False, "No project selected.")
    assert host["recents"] == [] and host["openState"] is None and host["unsaved"] is None
    assert host["editorState"] == core["session_state"]
    assert set(host["preferences"]) == {"editor", "ui", "project"}


@pytest.mark.parametrize("kind", ["file", "missing"])
def test_a_project_that_is_no_directory_is_reported_not_found(tmp_path, kind):
    path = tmp_path / "thing"
    if kind == "file":
        path.write_text("x")
    stores.get_history_store().set_active_project(str(path))
    host = bsb._build_host_state_payload()
    assert host["activeProjectExists"] is False
    assert host["activeProjectMessage"] == 'Project "thing" not found.'


def test_a_real_project_has_its_open_state_and_no_project_wide_file(active, tmp_path):
    (active / "a.py").write_text("a")
    stores.get_history_store().update_session_state({"unsaved": True})
    host = bsb._build_host_state_payload()
    assert host["activeProjectExists"] is True and host["activeProjectMessage"] == ""
    assert host["openState"]["projectPath"] == str(active.resolve())
    assert (host["lastFile"], host["currentPath"], host["lastFileExists"], host["lastFileMessage"]) == (
        None, None, False, "")
    assert host["unsaved"] is True and host["editorState"]["unsaved"] is True


@pytest.mark.parametrize("state, open_state_kept", [
    (RuntimeError("sidecar unreadable"), False),
    ({"projectPath": "p", "openFile": None, "recents": "nope"}, True),
    ({"projectPath": "p", "openFile": None, "recents": [{"path": "a"}, 3]}, True),
    ({"projectPath": "p", "openFile": 7, "recents": []}, True),
    ({"projectPath": "p", "openFile": None}, True),
])
def test_a_failing_or_malformed_open_state_leaves_no_last_file_and_no_recents(active, monkeypatch, state,
                                                                              open_state_kept):
    def read(project, *, reason):
        assert reason == "reconnect"
        if isinstance(state, Exception):
            raise state
        return dict(state)

    monkeypatch.setattr(bsb, "read_sidecar_open_state", read)
    host = bsb._build_host_state_payload()
    assert host["recents"] == [] and host["lastFile"] is None
    assert host["openState"] == (state if open_state_kept else None)


@pytest.mark.parametrize("value, expected", [(None, {}), ([1], {}), ("text", {}), ({"a": 1, 2: "b"}, {"a": 1})])
def test_ui_preferences_keep_text_keys_in_a_new_map(value, expected):
    result = bsb._normalize_ui_preferences(value)
    assert result == expected and result is not value


def test_a_root_through_a_tilde_or_a_link_is_resolved(project, tmp_path, monkeypatch):
    link = tmp_path / "link"
    link.symlink_to(project)
    home = tmp_path / "home"
    (home / "inner").symlink_to(project)
    for given in (str(link), "~/inner"):
        assert bsb._build_explorer_bootstrap_payload(project_root=given)["project_root"] == str(project.resolve())


@pytest.mark.parametrize("open_file, expected", [
    ("ROOT", {"rel": ".", "abs": "ROOT"}),
    ("ROOT/src/a.py", {"rel": "src/a.py", "abs": "ROOT/src/a.py"}),
    ("/elsewhere/b.py", None),
    ("   ", None),
    (None, None),
])
def test_the_active_file_is_the_open_file_inside_the_root(project, monkeypatch, open_file, expected):
    root = str(project.resolve())
    fill = (lambda v: v.replace("ROOT", root) if isinstance(v, str) else v)
    monkeypatch.setattr(bsb, "read_sidecar_open_state", lambda p, *, reason: {"openFile": fill(open_file)})
    payload = bsb._build_explorer_bootstrap_payload(project_root=str(project))
    assert payload["active_file"] == (None if expected is None else {k: fill(v) for k, v in expected.items()})


def test_watcher_settings_reach_the_payload_and_their_absence_gives_defaults(project):
    availability = []
    bsb.configure_boot_snapshot_dependencies(editor_snapshot_builder=bsb._editor_snapshot_builder,
                                             watcher_availability=lambda: availability.append(1) or True)
    payload = bsb._build_explorer_bootstrap_payload(project_root=str(project))
    assert list(payload) == ["project_root", "open_dirs", "watcher_config", "active_file"]
    assert payload["watcher_config"] == {"mode": "watchexec", "watchexec_available": True, "poll_interval_ms": 1500}
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar._data["watcher"] = {"mode": "off", "poll_interval_ms": 250}
    sidecar.save()
    payload = bsb._build_explorer_bootstrap_payload(project_root=str(project))
    assert payload["watcher_config"] == {"mode": "off", "watchexec_available": True, "poll_interval_ms": 250}
    assert availability == [1, 1]


@pytest.mark.parametrize("availability, builder, message", [
    (None, None, "boot snapshot watcher availability is not configured"),
    (lambda: "yes", None, "watcher availability must be a boolean"),
])
def test_a_missing_or_wrong_watcher_test_fails_the_bootstrap(project, availability, builder, message):
    bsb.configure_boot_snapshot_dependencies(editor_snapshot_builder=bsb._editor_snapshot_builder,
                                             watcher_availability=availability)
    with pytest.raises((RuntimeError, TypeError), match=message):
        bsb._build_explorer_bootstrap_payload(project_root=str(project))


def test_no_editor_builder_fails_the_core(active):
    bsb.configure_boot_snapshot_dependencies(editor_snapshot_builder=None, watcher_availability=lambda: True)
    with pytest.raises(RuntimeError, match="boot snapshot editor state builder is not configured"):
        bsb._build_boot_snapshot_core()
