import asyncio
import json
import logging
import threading
from pathlib import Path

import pytest

from app.apps.code_zov import diagnostics_latency_metrics as metrics
from app.apps.code_zov.explorer.services import render_state, runtime_notifications
from app.apps.code_zov.explorer.context import ExplorerGitHandlerContext
from app.apps.code_zov.explorer.handlers import source_control
from app.apps.code_zov.explorer.services import fs_service_client
from app.apps.code_zov.explorer.transport import rpc_emit
from app.tests.explorer_transport.test_connection_manager import Connection

METRICS = {"CODE_ZOV_EVENT_METRICS": "1"}


@pytest.fixture
def handlers(bus, monkeypatch, domain):
    monkeypatch.setattr(render_state, "_event_bus_handlers_registered", False)
    domain.call(render_state.register_explorer_render_state_bus_handlers)
    return bus


@pytest.fixture
def project(tmp_path, handlers, domain):
    root = tmp_path / "proj"
    root.mkdir()
    domain.call(handlers.next_project_generation, str(root))
    return str(root.resolve())


@pytest.fixture
def explorers(domain, register, project):
    """Two explorers of the project (windows w1 and w2) and one of another project (w3)."""
    mine, other_window, elsewhere = Connection("w1"), Connection("w2"), Connection("w3")
    for connection, root in ((mine, project), (other_window, project), (elsewhere, "/elsewhere")):
        domain.call(register.register_existing, connection, root)
    return mine, other_window, elsewhere


def publish(domain, bus, event_type, project, payload, generation="current", correlation_id=None):
    async def run():
        given = bus.current_project_generation(project) if generation == "current" else generation
        await bus.publish(bus.build_event(event_type, project_root=project, project_generation=given,
                                          source="test", payload=payload, correlation_id=correlation_id))
        # the bus delivers on its own task: wait until it is idle
        while bus._backlog:
            await __import__("asyncio").sleep(0.001)
    domain.run(run())
    domain.settle()


def wait_until(condition, timeout=10):
    import time
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def sent(connection):
    return [(message["method"], message["params"]) for message in connection.sent]


def emitted(bridge):
    return [(op["data"]["method"], op["data"]["params"]) for op in bridge.ops]


def test_registration_twice_subscribes_each_handler_once(handlers, domain):
    domain.call(render_state.register_explorer_render_state_bus_handlers)
    render_state._event_bus_handlers_registered = False
    domain.call(render_state.register_explorer_render_state_bus_handlers)
    for event_type, handler in render_state._HANDLERS:
        assert handlers._handlers[event_type].count(handler) == 1, event_type
    assert len({event_type for event_type, _ in render_state._HANDLERS}) == 13


@pytest.mark.parametrize("bus", [METRICS], indirect=True)
@pytest.mark.parametrize("generation, delivered", [
    (None, True), ("current", True), (99, False), ("other project", False), ("counter 0", False),
])
def test_stale_facts_are_dropped_and_counted(domain, handlers, explorers, project, bridge, caplog,
                                            generation, delivered):
    mine = explorers[0]
    target = project
    if generation == "other project":
        domain.call(handlers.next_project_generation, "/somewhere/else")
        generation = handlers._project_generation - 1
    elif generation == "counter 0":
        handlers._project_generation = 0
        generation = 1
    caplog.set_level(logging.DEBUG, logger="app.apps.code_zov.explorer.services.render_state")
    publish(domain, handlers, "DraftStateChanged", target, {"drafts": {"a.txt": {"unsaved": True}}}, generation)
    assert sent(mine) == ([("explorer.decorations.updated", {"drafts": {"a.txt": {"unsaved": True}}})]
                          if delivered else [])
    drops = handlers._metrics_stale_drops_by_source.get("explorer_render_state:project_event:DraftStateChanged", 0)
    assert drops == (0 if delivered else 1)
    assert any(m.startswith("[explorer_render_state] dropped stale DraftStateChanged") for m in caplog.messages) \
        != delivered


def test_a_fact_switched_between_publish_and_delivery_is_dropped(domain, handlers, explorers, project):
    async def run():
        event = handlers.build_event("ReviewStateChanged", project_root=project,
                                     project_generation=handlers.current_project_generation(project),
                                     source="test", payload={"entries": [1]})
        handlers.next_project_generation(project)  # reopened before the bus delivers
        await handlers.publish(event)
    domain.run(run())
    domain.settle()
    assert sent(explorers[0]) == []


def test_git_snapshot_and_review(domain, handlers, explorers, project, bridge):
    mine, other_window, elsewhere = explorers
    publish(domain, handlers, "GitSnapshotChanged", project,
            {"decorations": {"statuses": {"a": "modified"}, 3: "x"}, "status": {"branch": "main"}})
    publish(domain, handlers, "GitSnapshotChanged", project, {"decorations": [], "status": {"branch": "b"}})
    publish(domain, handlers, "GitSnapshotChanged", project, {})
    publish(domain, handlers, "ReviewStateChanged", project, {"entries": "not a list"})
    publish(domain, handlers, "ReviewStateChanged", project, {"entries": [{"rel": "a"}, 2]})
    publish(domain, handlers, "GitPathRestored", project, {"path": "a.txt", "editorProjected": 1})
    publish(domain, handlers, "GitPathRestored", project, {"path": "b.txt", "editorProjected": True})
    publish(domain, handlers, "GitPathRestored", project, {"path": ""})
    expected = [
        ("explorer.git.decorations.updated", {"statuses": {"a": "modified"}}),
        ("explorer.git.status.updated", {"branch": "main"}),
        ("explorer.git.status.updated", {"branch": "b"}),
        ("explorer.review.entries.updated", {"entries": []}),
        ("explorer.review.entries.updated", {"entries": [{"rel": "a"}, 2]}),
        ("explorer.git.restored", {"path": "a.txt", "editorProjected": False}),
        ("explorer.git.restored", {"path": "b.txt", "editorProjected": True}),
    ]
    assert sent(mine) == sent(other_window) == expected
    assert sent(elsewhere) == [] and bridge.ops == []


def test_a_diff_base_schedules_the_status_before_it_is_announced(domain, handlers, explorers, project, monkeypatch):
    order = []

    def schedule(root, **options):
        order.append(("scheduled", root, options, len(explorers[0].sent)))
    monkeypatch.setattr(runtime_notifications, "schedule_git_status_update", schedule)
    publish(domain, handlers, "GitDiffBaseChanged", project, {"ref": "main", "selectionRevision": "s1", "refresh": True})
    publish(domain, handlers, "GitDiffBaseChanged", project, {"ref": "v1", "selectionRevision": 7, "refresh": "yes"})
    publish(domain, handlers, "GitDiffBaseChanged", project, {"ref": ""})
    generation = handlers.current_project_generation(project)
    assert order == [
        ("scheduled", project, {"project_generation": generation, "source": "comparison_selection",
                                "selection_revision": "s1", "delay": 0}, 0),
        ("scheduled", project, {"project_generation": generation, "source": "comparison_selection",
                                "selection_revision": None, "delay": 0}, 1)]
    sent_params = [params for _, params in sent(explorers[0])]
    assert sent_params == [{"projectPath": project, "ref": "main", "refresh": True, "selectionRevision": "s1"},
                           {"projectPath": project, "ref": "v1", "refresh": False, "selectionRevision": 7}]
    assert [list(params) for params in sent_params] == [["projectPath", "ref", "refresh", "selectionRevision"]] * 2


def _snapshot(unstaged):
    return {"statuses": {path: "modified" for path in unstaged}, "isRepository": True, "hasHead": True,
            "branch": "main", "detached": False, "ahead": 0, "behind": 0, "staged": [], "unstaged": unstaged,
            "untracked": []}


def test_a_status_read_begun_before_a_change_is_not_sent_after_the_changes_own(domain, handlers, explorers, project,
                                                                               monkeypatch):
    # A scheduled read (git seen moving in the repository) that the discard of b.txt overtakes.
    began, release = threading.Event(), threading.Event()

    def read_before_the_change(root):
        began.set()
        release.wait(10)
        return _snapshot(["b.txt"])
    monkeypatch.setattr(runtime_notifications.git_status, "read_live_snapshot", read_before_the_change)
    monkeypatch.setattr(source_control.git_service, "get_cached_snapshot", lambda root: _snapshot([]))

    async def nothing(*args, **kwargs):
        pass

    async def broadcast(method, payload):
        await rpc_emit.emit_project_explorer_rpc_notification(project, method, payload)
    context = ExplorerGitHandlerContext(project_root=Path(project), tracked_job_ids=set(), emit_personal=nothing,
                                        broadcast=broadcast, broadcast_git_status=nothing,
                                        broadcast_git_decorations=nothing)

    async def scenario():
        read = runtime_notifications.schedule_git_status_update(
            project, project_generation=handlers.current_project_generation(project), source="test",
            selection_revision=None, delay=0)
        await asyncio.to_thread(began.wait, 10)
        await source_control._announce_status(context)
        release.set()
        await asyncio.gather(read, return_exceptions=True)
        while handlers._backlog:
            await asyncio.sleep(0.001)
    domain.run(scenario())
    domain.settle()
    statuses = [params["unstaged"] for method, params in sent(explorers[0]) if method == "explorer.git.status.updated"]
    assert statuses == [[]]


def test_files_changed_anywhere_are_one_status_read_per_burst_and_one_more_after_a_read(
        domain, handlers, explorers, project, monkeypatch):
    reads, reading, release = [], threading.Event(), threading.Event()

    def read(root):
        reads.append(root)
        if len(reads) == 1:
            reading.set()
            release.wait(10)
        return _snapshot(["pkg/deep/other.py"] if len(reads) > 1 else ["pkg/mod.py"])
    monkeypatch.setattr(runtime_notifications.git_status, "read_live_snapshot", read)
    monkeypatch.setattr(fs_service_client, "list_directories", lambda rels, **_: {"listings": []})
    # A fact of a folder the explorer no longer shows reads nothing.
    monkeypatch.setattr(render_state.workspace.file_ops, "get_project_root", lambda: Path("/elsewhere"))
    publish(domain, handlers, "WorkspaceFilesChanged", project,
            {"created_abs": [], "changed_abs": [f"{project}/x.py"], "deleted_abs": []})
    monkeypatch.setattr(render_state.workspace.file_ops, "get_project_root", lambda: Path(project))
    burst = [{"created_abs": [], "changed_abs": [f"{project}/pkg/f{n}.py"], "deleted_abs": []} for n in range(50)]
    for payload in burst:
        publish(domain, handlers, "WorkspaceFilesChanged", project, payload)
    assert reading.wait(10)
    # Changes told while the status is read: one more read once it is done.
    for payload in burst[:3]:
        publish(domain, handlers, "WorkspaceFilesChanged", project, payload)
    release.set()
    statuses = lambda: [params["unstaged"] for method, params in sent(explorers[0])  # noqa: E731
                        if method == "explorer.git.status.updated"]
    wait_until(lambda: len(statuses()) == 2)
    domain.run(asyncio.sleep(2 * runtime_notifications.FILES_CHANGED_SETTLE_SECONDS))
    domain.settle()
    assert reads == [project, project] and statuses() == [["pkg/mod.py"], ["pkg/deep/other.py"]]
    assert sent(explorers[2]) == []


def test_open_state_foreground_and_preferences(domain, handlers, explorers, project, bridge, caplog):
    mine, other_window, elsewhere = explorers
    open_state = {"projectPath": project, "recent": []}
    foreground = {"clientInstanceId": "w2", "rel": None, "path": "/x/y"}
    publish(domain, handlers, "OpenStateChanged", project, {"openState": open_state})
    publish(domain, handlers, "OpenStateChanged", project, {"openState": {"projectPath": 1}})
    publish(domain, handlers, "ClientForegroundChanged", project, {"openState": open_state, "clientForeground": foreground})
    publish(domain, handlers, "ClientForegroundChanged", project, {"clientForeground": foreground})
    caplog.set_level(logging.WARNING)
    publish(domain, handlers, "ClientForegroundChanged", project,
            {"openState": open_state, "clientForeground": {"clientInstanceId": "w2", "path": "/p"}})
    publish(domain, handlers, "PreferencesChanged", None, {"ui": "no"})
    assert sent(mine) == [("explorer.openState.changed", open_state)]
    assert sent(other_window) == [("explorer.openState.changed", open_state), (
        "explorer.activeFile.updated", {"rel": None, "abs": "/x/y", "openState": open_state,
                                        "clientForeground": foreground})]
    assert list(other_window.sent[1]["params"]) == ["rel", "abs", "openState", "clientForeground"]
    assert emitted(bridge) == [("explorer.prefs.ui.updated", {"ui": {}})] and bridge.ops[0]["room"] is None
    assert any("[event_bus] handler failed type=ClientForegroundChanged" in m for m in caplog.messages)


@pytest.mark.parametrize("enabled", [False, True])
def test_diagnostics_and_drafts(domain, handlers, explorers, project, monkeypatch, capsys, enabled):
    monkeypatch.setattr(metrics, "_METRICS", metrics.DiagnosticsLatencyMetrics(enabled=enabled))
    publish(domain, handlers, "DiagnosticsDetailChanged", project,
            {"detail": {"a.py": [{"severity": 1}, {"severity": 2}], "b.py": "bad", "c.py": []}})
    publish(domain, handlers, "DraftStateChanged", project, {"drafts": ["x"]})
    assert sent(explorers[0]) == [("explorer.diagnostics.detail", {"a.py": [{"severity": 1}, {"severity": 2}],
                                                                   "c.py": []}),
                                  ("explorer.decorations.updated", {"drafts": {}})]
    lines = [json.loads(line) for line in capsys.readouterr().out.splitlines() if "diagnostics_explorer" in line]
    if not enabled:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0]["files"] == 2 and lines[0]["markers"] == 2
        assert lines[0]["duration_ms"] >= 0


@pytest.mark.parametrize("payload, expected", [
    ({"config": {}, "mode_status": {}}, []),
    ({"mode": "watchexec"}, [("explorer.watcher.mode.changed", {"mode": "watchexec"})]),
    ({"mode": 3, "config": {"mode": "poll"}}, [("explorer.watcher.config.updated", {"mode": "poll"})]),
    ({"mode_status": {"ok": True}, "mode": "poll", "config": {"a": 1}},
     [("explorer.watcher.config.updated", {"a": 1}), ("explorer.watcher.mode.changed", {"mode": "poll"}),
      ("explorer.watcher.mode.status", {"ok": True})]),
])
def test_watcher_config(domain, handlers, explorers, project, payload, expected):
    publish(domain, handlers, "WatcherConfigChanged", project, payload)
    assert sent(explorers[0]) == expected


def test_watcher_error_and_a_fact_of_no_project(domain, handlers, explorers, project, bridge):
    publish(domain, handlers, "WatcherErrorRaised", project, {})
    publish(domain, handlers, "WatcherErrorRaised", project, {"error": {"message": "x" * 600}})
    publish(domain, handlers, "WatcherErrorRaised", None, {"error": {"message": "lost"}})
    assert sent(explorers[0]) == [("explorer.watcher.error", {}), ("explorer.watcher.error", {"message": "x" * 600})]
    assert bridge.ops == []


def test_workspace_changes_refresh_the_affected_directories(domain, handlers, explorers, project, monkeypatch,
                                                            caplog):
    from pathlib import Path
    from app.apps.code_zov.project_sidecar import ProjectSidecar
    root = Path(project)
    for name in ("a/b", "c"):
        (root / name).mkdir(parents=True)
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.set_open_directories(["a", "a/b", "gone"])
    sidecar.save()
    asked = []

    def list_directories(rels, *, root=None, project_generation=None):
        asked.append((rels, str(root), project_generation))
        if rels == ["a"]:
            raise OSError("listing failed")
        return {"listings": [{"path": rels[0]}]}
    monkeypatch.setattr(fs_service_client, "list_directories", list_directories)
    monkeypatch.setattr(render_state, "explorer_listing_from_fs_directory_listing",
                        lambda raw: {"cwd": raw["path"], "entries": []})
    dirty = []
    monkeypatch.setattr(render_state.workspace.file_ops, "mark_git_cache_dirty", dirty.append)
    caplog.set_level(logging.DEBUG, logger="app.apps.code_zov.explorer.services.render_state")
    publish(domain, handlers, "WorkspaceFilesChanged", project, {
        "created_abs": [str(root / "top.txt"), str(root / "top.txt"), "/outside/x", 5],
        "changed_abs": [str(root / "a" / "b" / "c.txt")], "deleted_abs": []}, correlation_id="c1")
    generation = handlers.current_project_generation(project)
    assert dirty == [root]
    wait_until(lambda: len(explorers[0].sent) == 4)
    assert sent(explorers[0]) == [("explorer.openDirs.updated", {"dirs": ["a", "a/b"], "hydrate": "backend"}),
                                  ("explorer.files.changed", {"created": ["top.txt"], "changed": ["a/b/c.txt"],
                                                              "deleted": []}),
                                  ("explorer.list.updated", {"cwd": ".", "entries": []}),
                                  ("explorer.list.updated", {"cwd": "a/b", "entries": []})]
    assert asked == [(["."], project, generation), (["a"], project, generation), (["a/b"], project, generation)]
    assert any("skipped changed directory listing" in m and "rel=a " in m for m in caplog.messages)
    assert sidecar.get_open_directories() == ["a", "a/b"]


def test_a_folder_told_open_at_a_bootstrap_is_listed_again_when_its_files_change(domain, handlers, explorers,
                                                                                  project, monkeypatch):
    (Path(project) / "src").mkdir()
    monkeypatch.setattr(render_state, "list_directory", lambda rel: {"path": rel})
    monkeypatch.setattr(render_state, "explorer_listing_from_fs_directory_listing",
                        lambda raw: {"cwd": raw["path"], "entries": []})
    # The folder of the file in front, told open to a connecting window; the worker stored none.
    snapshot = domain.run(render_state.build_bootstrap_snapshot(project, extra_open_directories=["src", "gone"]))
    assert snapshot.open_directories == ["gone", "src"]
    asked = []

    def list_directories(rels, *, root=None, project_generation=None):
        asked.append(rels)
        return {"listings": [{"path": rels[0]}]}
    monkeypatch.setattr(fs_service_client, "list_directories", list_directories)
    monkeypatch.setattr(runtime_notifications.git_status, "read_live_snapshot", lambda root: _snapshot([]))
    publish(domain, handlers, "WorkspaceFilesChanged", project, {
        "created_abs": [f"{project}/src/new.txt"], "changed_abs": [], "deleted_abs": []})
    wait_until(lambda: ("explorer.list.updated", {"cwd": "src", "entries": []}) in sent(explorers[0]))
    assert asked == [["src"]]


@pytest.mark.parametrize("changes, told", [
    # Nothing changed: nothing to tell.
    ({"created_abs": [], "changed_abs": [], "deleted_abs": []}, []),
    # A folder removed, outside paths left out.
    ({"created_abs": ["/outside/x"], "changed_abs": [], "deleted_abs": ["{root}/gone"]},
     [("explorer.files.changed", {"created": [], "changed": [], "deleted": ["gone"]})]),
])
def test_the_changed_files_are_told_to_the_project_s_explorers(domain, handlers, explorers, project, monkeypatch,
                                                                changes, told):
    payload = {key: [path.format(root=project) for path in paths] for key, paths in changes.items()}
    monkeypatch.setattr(fs_service_client, "list_directories", lambda rels, **_: {"listings": []})
    publish(domain, handlers, "WorkspaceFilesChanged", project, payload)
    domain.settle()
    if told:
        wait_until(lambda: all(any(m == "explorer.files.changed" for m, _ in sent(one)) for one in explorers[:2]))
    for explorer in explorers[:2]:
        assert [(m, p) for m, p in sent(explorer) if m == "explorer.files.changed"] == told
    assert sent(explorers[2]) == []


def test_a_switch_while_a_directory_is_listed_ends_the_refresh(domain, handlers, explorers, project, monkeypatch,
                                                               caplog):
    asked = []

    def list_directories(rels, *, root=None, project_generation=None):
        asked.append(rels[0])
        if rels == ["b"]:
            # the project reopened on the loop while this listing is built
            domain.loop.call_soon_threadsafe(handlers.next_project_generation, project)
        return {"listings": [{"path": rels[0]}]}
    monkeypatch.setattr(fs_service_client, "list_directories", list_directories)
    monkeypatch.setattr(render_state, "explorer_listing_from_fs_directory_listing",
                        lambda raw: {"cwd": raw["path"], "entries": []})
    caplog.set_level(logging.DEBUG, logger="app.apps.code_zov.explorer.services.render_state")
    publish(domain, handlers, "ExplorerRenderStateChanged", project,
            {"directories": ["a", "b", "c"], "open_directories_changed": 1, "open_directories": ["a"]})
    wait_until(lambda: asked == ["a", "b"] and any("dropped stale ExplorerRenderStateChanged" in m
                                                   for m in caplog.messages))
    domain.settle()
    assert sent(explorers[0]) == [("explorer.list.updated", {"cwd": "a", "entries": []})]
