"""The hub's context operations over real files, links and stores, with `os.path.realpath` as the
oracle; the open-state emission on the real fact bus; model-ready and breadcrumb reports."""

import logging
import os

import pytest

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, sent
from app.tests.worker_core.support import home_env, run_child


@pytest.fixture
def tree(tmp_path, home, monkeypatch):
    """proj (with "sub dir/a b.txt"), proj2 beside it, a link out of proj and ~/p linking to proj."""
    project = tmp_path / "proj"
    (project / "sub dir").mkdir(parents=True)
    (project / "sub dir" / "a b.txt").write_text("a")
    (tmp_path / "proj2").mkdir()
    (tmp_path / "proj2" / "x.txt").write_text("x")
    (project / "out").symlink_to(tmp_path / "proj2")
    (home / "p").symlink_to(project)
    monkeypatch.chdir(tmp_path)
    return project


def test_normalisation_and_containment_follow_realpath(tree, tmp_path):
    cases = [
        ("~/p/sub dir/a b.txt", True),
        (str(tree), True),
        (str(tree) + "/", True),
        (str(tree / ".." / "proj" / "sub dir"), True),
        (str(tmp_path / "proj2" / "x.txt"), False),
        (str(tree / "out" / "x.txt"), False),
        ("proj/../proj2/x.txt", False),
        ("proj/missing/deeper.txt", True),
        (" proj/sub dir ", False),  # the blanks stay part of the name
    ]
    for written, inside in cases:
        expected = os.path.realpath(os.path.expanduser(written))
        assert hub.editor_runtime_normalize_abs_path(written) == expected, written
        assert hub.editor_runtime_is_under_project("~/p", written) is inside, written
    assert hub.editor_runtime_normalize_abs_path("   ") is None
    assert hub.editor_runtime_is_under_project("", "proj") is True  # the empty project is the working directory
    with pytest.raises(TypeError):
        hub.editor_runtime_normalize_abs_path(None)
    with pytest.raises(TypeError):
        hub.editor_runtime_is_under_project(str(tree), 3)


@pytest.mark.parametrize("stored, expected", [("~/p", "PROJ"), ("", None), (None, None), ("rel/x", "CWD/rel/x")])
def test_active_project(stores, tree, tmp_path, stored, expected):
    history, _ = stores
    history._data["active_project"] = stored
    answer = hub.editor_runtime_active_project()
    assert answer == (expected and expected.replace("PROJ", str(tree)).replace("CWD", str(tmp_path)))


@pytest.mark.parametrize("raw, expected", [
    ("12", 12), (12, 12), (-3, -3), (True, 1), ("-3", None), ("1.5", None), (1.5, None), ("", None), (None, None),
    ("\u00b2\u00b3", None), (" 4", None), ([1], None),
])
def test_generation_coercion(raw, expected):
    assert hub.editor_runtime_coerce_generation(raw) == expected


def test_runtime_meta(monkeypatch):
    for name in ("ZV_RUN_ID", "ZV_FRAMEWORK_SHELL_ID", "ZV_FRAMEWORK_SHELL_RUN_ID", "ZV_LAUNCHER_PID"):
        monkeypatch.delenv(name, raising=False)
    assert hub.editor_runtime_meta() == {"run_id": "unknown", "shell_id": "unknown", "shell_run_id": "unknown",
                                         "launcher_pid": 0, "worker_pid": os.getpid()}
    monkeypatch.setenv("ZV_RUN_ID", "")
    monkeypatch.setenv("ZV_LAUNCHER_PID", " +41 ")
    assert (hub.editor_runtime_meta()["run_id"], hub.editor_runtime_meta()["launcher_pid"]) == ("", 41)
    for bad in ("", "abc"):
        monkeypatch.setenv("ZV_LAUNCHER_PID", bad)
        with pytest.raises(ValueError):
            hub.editor_runtime_meta()


def test_per_file_records(stores, tree, monkeypatch):
    history, _ = stores
    file = str(tree / "sub dir" / "a b.txt")
    sidecar = ProjectSidecar.load_or_create(str(tree))
    sidecar.save()
    state_record, foreground = hub.editor_runtime_record_sidecar_open_file(str(tree), file, client_instance_id=A)
    assert (state_record["revision"], foreground["path"], foreground["reason"]) == (1, file, "file_open")
    with pytest.raises(PermissionError, match="outside_project"):
        hub.editor_runtime_record_sidecar_open_file(str(tree), str(tree / "out" / "x.txt"), client_instance_id=A)
    hub.editor_runtime_record_file_activity(str(tree), file)
    assert history.get_file_scroll_line(str(tree), file) is None
    hub.editor_runtime_record_file_activity(str(tree), file, scroll_line=7)
    assert history.get_file_scroll_line(str(tree), file) == 7.0
    with pytest.raises(TypeError):
        hub.editor_runtime_record_file_activity(str(tree), file, scroll_line="7")
    assert hub.editor_runtime_get_cached_document(str(tree), file) is None
    monkeypatch.setattr(state, "_LAST_SAVE_SHA", {})
    hub.editor_runtime_record_save_sha(file, "1" * 64)
    hub.editor_runtime_record_save_sha(file, "2" * 64)
    assert state._LAST_SAVE_SHA == {file: "2" * 64}


def test_draft_state_notification_is_best_effort(monkeypatch):
    from app.apps.code_zov.explorer.services import file_ops
    seen = []
    monkeypatch.setattr(file_ops, "mark_draft_cache_dirty", seen.append)
    hub.editor_runtime_notify_draft_state_changed("/w/p")
    assert seen == ["/w/p"]
    monkeypatch.setattr(file_ops, "mark_draft_cache_dirty", lambda project: 1 / 0)
    assert hub.editor_runtime_notify_draft_state_changed("/w/p") is None


def test_draft_state_notification_without_the_explorer_logs_nothing(tmp_path):
    script = """
        import sys
        sys.modules["app.apps.code_zov.explorer.services.runtime_notifications"] = None  # cannot be loaded
        from app.apps.code_zov.monaco_editor import editor_ws
        print("loaded", file=sys.stderr, flush=True)
        editor_ws.editor_runtime_notify_draft_state_changed("/w/p")
        print("returned")
    """
    completed = run_child(script, env=home_env(tmp_path))
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout == "returned\n" and completed.stderr.endswith("loaded\n")


# ------------------------------------------------------------------------- open-state emission

@pytest.mark.usefixtures("traces")
def test_open_state_emission_publishes_the_facts(domain, bus, capfd):
    facts = []

    async def record(event):
        facts.append(event)

    bus.subscribe("OpenStateChanged", record)
    bus.subscribe("ClientForegroundChanged", record)
    domain.call(lambda: bus.next_project_generation("/w/p"))
    open_state = {"projectPath": "/w/p", "openFile": None, "revision": 4, "reason": "file_open"}
    domain.run(hub.editor_runtime_emit_open_state_changed(open_state))
    domain.run(hub.editor_runtime_emit_open_state_changed(open_state, client_foreground={"clientInstanceId": A},
                                                          source="", request_id="", project_generation=9))
    domain.run(bus._queue.join())
    assert [(f.type, f.project_generation, f.source, f.correlation_id) for f in facts] == [
        ("OpenStateChanged", 1, "file_open", None),
        ("OpenStateChanged", 9, "file_open", ""),
        ("ClientForegroundChanged", 9, "file_open", ""),
    ]
    assert all(list(f.payload)[:1] == ["openState"] and "source" not in f.payload for f in facts)
    assert capfd.readouterr().err.count("[open_state] publish source= project=/w/p openFile=None revision=4\n") == 2
    with pytest.raises(TypeError):
        domain.run(hub.editor_runtime_emit_open_state_changed({"projectPath": 1, "revision": 1}))


# ------------------------------------------------------------------------- model ready, breadcrumb

def test_model_ready_lines(domain, home, caplog):
    with caplog.at_level(logging.INFO, logger="editor_ws.workbench"):
        for data in ({"path": "~/a.py", "generation": "7", "source": "mount"}, {"path": "/w/b.py", "generation": "x"},
                     {"path": "/w/c.py", "generation": None, "source": 5}, {}, {"path": "  "}):
            domain.run(hub.editor_runtime_handle_model_ready(A, data))
    assert [r.getMessage() for r in caplog.records] == [
        f"[model_ready] sid={A} path={home}/a.py generation=7 source=mount",
        f"[model_ready] sid={A} path=/w/b.py generation=- source=",
        f"[model_ready] sid={A} path=/w/c.py generation=- source=5",
    ]


@pytest.mark.parametrize("active, path, rel, external", [
    ("/w/p", "/w/p/src/a.txt", "src/a.txt", False),
    ("/w/p", "/w/p", ".", False),
    ("/w/p", "/w/p/", ".", False),
    ("/w/p", "/other/x", "/other/x", True),
    ("/w/p", "/w/proj2/x", "/w/proj2/x", True),
    (None, "/w/p/src/a.txt", "/w/p/src/a.txt", True),
])
def test_breadcrumbs_navigate_the_explorer(domain, bridge, stores, caplog, active, path, rel, external):
    history, _ = stores
    history._data["active_project"] = active
    with caplog.at_level(logging.INFO, logger="editor_ws.workbench"):
        domain.run(hub.editor_runtime_handle_breadcrumb_navigate(A, {"path": path, "open_drawer": "yes"}))
    params = {"rel": rel, "abs_path": path, "is_external": external, "open_drawer": "yes"}
    assert sent(bridge) == [("/rpc/explorer", None, "rpc.notify", "explorer.navigate", params)]
    assert [r.getMessage() for r in caplog.records] == [
        f"[bc-navigate] rel={rel} abs={path} external={external} drawer=yes", "[bc-navigate] emit OK"]


def test_breadcrumbs_without_a_path_do_nothing_and_failures_are_logged(domain, bridge, stores, monkeypatch, caplog):
    for data in ({}, {"path": 3}, {"path": ""}):
        domain.run(hub.editor_runtime_handle_breadcrumb_navigate(A, data))
    assert bridge.ops == []
    monkeypatch.setattr(socketio_runtime, "_server", None)
    with caplog.at_level(logging.INFO, logger="editor_ws.workbench"):
        domain.run(hub.editor_runtime_handle_breadcrumb_navigate(A, {"path": "/x"}))
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "[bc-navigate] rel=/x abs=/x external=True drawer=False"),
        ("ERROR", "[bc-navigate] emit FAILED: code_zov_socketio_not_configured")]
