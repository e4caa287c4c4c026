"""File-tab decorations on the real bus and a domain loop, over real sidecars in a temporary home: the
coalescing of runs (an emitter held on an `asyncio.Event`), the project switch, and the tables of
severities, drafts, statuses and recent files."""

import asyncio
import dataclasses
import logging
import math
import os
import threading

import pytest

from app.apps.code_zov import file_tabs_projection as tabs
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.worker_services.git_service import snapshot_cache
from app.tests.libs.pipe_support import WAIT
from app.tests.open_state.support import files, write_sidecar

METHOD = "ui.fileTabs.decorations.changed"


class HeldEmitter:
    """Records each record it is handed; each call waits on the gate, opened unless a test closes it."""

    def __init__(self, domain) -> None:
        self.records: list[dict] = []
        self.entered = threading.Semaphore(0)
        self.gate = domain.call(asyncio.Event)
        domain.call(self.gate.set)

    async def __call__(self, method, params):
        assert method == METHOD
        self.records.append(params)
        self.entered.release()
        await self.gate.wait()


@pytest.fixture(autouse=True)
def fresh(monkeypatch, bus):
    for name in ("_diagnostics_by_project", "_draft_paths_by_project", "_git_statuses_by_project",
                 "_projection_revisions", "_projection_tasks"):
        monkeypatch.setattr(tabs, name, {})
    monkeypatch.setattr(tabs, "_registered", False)
    monkeypatch.setattr(tabs, "_projection_emitter", None)


@pytest.fixture(autouse=True)
def live(monkeypatch):
    """The server's live git reads, which need the worker's pipe: the roots asked for, each answered
    with `snapshot`, which stores it in the cache as a live read does."""
    asked = []

    def read(root):
        asked.append(str(root))
        key = snapshot_cache._snapshot_cache_key(str(root))
        snapshot_cache._store_read(key, dict(read.snapshot), snapshot_cache._start_read(key))
        return read.snapshot

    read.asked = asked
    read.snapshot = {"staged": [], "unstaged": [], "untracked": [], "statuses": {}}
    monkeypatch.setattr(tabs, "get_snapshot", read)
    return read


@pytest.fixture
def emitter(domain):
    held = HeldEmitter(domain)
    tabs.set_file_tabs_projection_emitter(held)
    return held


@pytest.fixture
def builds(monkeypatch):
    """The projects of every synchronous build, in order."""
    seen = []
    real = tabs._build_projection_sync

    def counted(project, **copies):
        seen.append(project)
        return real(project, **copies)

    monkeypatch.setattr(tabs, "_build_projection_sync", counted)
    return seen


def event(bus, kind, project, payload=None, generation=None):
    return bus.build_event(kind, project_root=project, project_generation=generation, source="test",
                           payload=payload or {})


HANDLERS = {"OpenStateChanged": "_handle_open_state_changed", "DiagnosticsDetailChanged": "_handle_diagnostics_changed",
            "DraftStateChanged": "_handle_draft_state_changed", "GitSnapshotChanged": "_handle_git_snapshot_changed"}


def handle(domain, *facts):
    """Hands the facts to their handlers in one go on the loop, without yielding in between."""
    async def all_of():
        for fact in facts:
            await getattr(tabs, HANDLERS[fact.type])(fact)
    domain.run(all_of())


def settle(domain):
    async def until_idle():
        while any(not task.done() for task in tabs._projection_tasks.values()):
            await asyncio.sleep(0.005)
    domain.run(until_idle())


def recent(project, *names):
    paths = files(project, *names)
    sidecar = ProjectSidecar.load_or_create(str(project))
    for path in reversed(paths):
        sidecar.record_document_activity(path)
    sidecar.save()
    return paths


def test_registration_subscribes_the_four_handlers_once(bus):
    tabs.register_file_tabs_projection_handlers()
    tabs.register_file_tabs_projection_handlers()
    for kind, name in HANDLERS.items():
        assert bus._handlers[kind] == [getattr(tabs, name)]


def test_three_facts_before_the_run_give_one_build(bus, domain, project, emitter, builds):
    handle(domain, *[event(bus, "OpenStateChanged", str(project)) for _ in range(3)])
    settle(domain)
    assert builds == [str(project)] and len(emitter.records) == 1
    assert tabs._projection_revisions == {str(project): 3} and tabs._projection_tasks == {}


@pytest.mark.parametrize("during", [1, 4])
def test_facts_during_a_build_give_exactly_one_more(bus, domain, project, emitter, builds, during):
    domain.call(emitter.gate.clear)
    handle(domain, event(bus, "OpenStateChanged", str(project)))
    assert emitter.entered.acquire(timeout=WAIT)
    handle(domain, *[event(bus, "OpenStateChanged", str(project)) for _ in range(during)])
    domain.call(emitter.gate.set)
    settle(domain)
    assert len(builds) == 2 and len(emitter.records) == 2


def test_a_to_b_and_back_while_a_builds_leaves_one_live_run(bus, domain, tmp_path, emitter, monkeypatch):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    release = [threading.Event(), threading.Event()]
    started = threading.Semaphore(0)
    calls = []
    real = tabs._build_projection_sync

    def held(project, **copies):
        number = len(calls)
        calls.append(project)
        started.release()
        if number < len(release):
            assert release[number].wait(WAIT)
        return real(project, **copies)

    monkeypatch.setattr(tabs, "_build_projection_sync", held)
    handle(domain, event(bus, "OpenStateChanged", str(a)))
    assert started.acquire(timeout=WAIT)  # A's first build is on its thread
    handle(domain, event(bus, "OpenStateChanged", str(b)), event(bus, "OpenStateChanged", str(a)))
    assert started.acquire(timeout=WAIT)  # the newer run of A builds too
    newer = domain.call(lambda: tabs._projection_tasks[str(a)])
    release[0].set()  # the cancelled run's build ends; its result is dropped
    domain.run(asyncio.sleep(0.05))
    assert domain.call(lambda: dict(tabs._projection_tasks)) == {str(a): newer} and not newer.done()
    handle(domain, event(bus, "OpenStateChanged", str(a)))  # absorbed by the live run
    release[1].set()
    settle(domain)
    assert calls == [str(a), str(a), str(a)] and len(emitter.records) == 2
    assert [record["projectPath"] for record in emitter.records] == [str(a), str(a)]
    handle(domain, event(bus, "OpenStateChanged", str(a)))  # a later fact still builds
    settle(domain)
    assert len(emitter.records) == 3


def test_a_fact_for_another_project_drops_the_retained_facts(bus, domain, tmp_path, emitter):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    path, = recent(a, "x.py")
    handle(domain, event(bus, "DiagnosticsDetailChanged", str(a), {"detail": {path: [{"severity": 8}]}}),
           event(bus, "GitSnapshotChanged", str(a), {"decorations": {"statuses": {"x.py": "modified"}}}))
    settle(domain)
    assert emitter.records[-1]["items"][0]["diagnostics"] == {"errors": 1, "warnings": 0}
    handle(domain, event(bus, "OpenStateChanged", str(b)))
    settle(domain)
    assert set(tabs._projection_revisions) == {str(b)} and not tabs._diagnostics_by_project
    handle(domain, event(bus, "OpenStateChanged", str(a)))
    settle(domain)
    item, = emitter.records[-1]["items"]
    assert item["diagnostics"] == {"errors": 0, "warnings": 0} and item["gitStatus"] == ""
    assert tabs._projection_revisions == {str(a): 1}


@pytest.mark.parametrize("root, generation, current, accepted", [
    ("", None, None, False),
    (None, None, None, False),
    ("P", None, "elsewhere", True),
    ("P", 1, "P", True),
    ("P", 2, "P", False),
    ("P", 1, "elsewhere", False),
])
def test_which_facts_are_accepted(bus, domain, project, emitter, root, generation, current, accepted):
    if current is not None:
        domain.call(lambda: bus.next_project_generation(str(project) if current == "P" else "/elsewhere"))
    fact = event(bus, "OpenStateChanged", str(project) if root == "P" else root, generation=generation)
    handle(domain, dataclasses.replace(fact, project_root=root) if root in ("", None) else fact)
    settle(domain)
    assert len(emitter.records) == (1 if accepted else 0)
    assert tabs._projection_revisions == ({str(project): 1} if accepted else {})


def test_no_emitter_counts_requests_and_builds_nothing(bus, domain, project, builds):
    handle(domain, event(bus, "OpenStateChanged", str(project)), event(bus, "OpenStateChanged", str(project)))
    settle(domain)
    assert builds == [] and tabs._projection_revisions == {str(project): 2} and tabs._projection_tasks == {}


def test_a_failing_emitter_logs_once_and_the_next_fact_runs_again(bus, domain, project, caplog):
    calls = []

    async def failing(method, params):
        calls.append(params)
        raise OSError("ui_ipc is down")

    tabs.set_file_tabs_projection_emitter(failing)
    handle(domain, event(bus, "OpenStateChanged", str(project)))
    settle(domain)
    lines = [r for r in caplog.records if r.name == tabs.__name__]
    assert [r.getMessage() for r in lines] == [f"[file_tabs] projection failed project={project}"]
    assert lines[0].levelno == logging.ERROR and lines[0].exc_info is not None
    handle(domain, event(bus, "OpenStateChanged", str(project)))
    settle(domain)
    assert len(calls) == 2


@pytest.mark.parametrize("severity, counted", [
    (8, 8), (4, 4), (8.9, 8), (4.2, 4), ("8", 8), (" 4 ", 4), ("+8", 8), ("-4", -4), (True, 0), (False, 0),
    ("high", 0), ("8.0", 0), ("", 0), (None, 0), ([8], 0), (math.inf, 0), (-math.inf, 0), (math.nan, 0),
])
def test_marker_severity(severity, counted):
    assert tabs._marker_severity({"severity": severity}) == counted


@pytest.mark.parametrize("detail, expected", [
    ({"/p/a.py": [{"severity": 8}, {"severity": 8}, {"severity": 4}, {"severity": 2}]},
     {"/p/a.py": {"errors": 2, "warnings": 1}}),
    ({"/p/a.py": [{"severity": 1}, {"severity": 2}]}, {}),
    ({"/p/a.py": []}, {}),
    ({"/p/a.py": {"severity": 8}}, {}),
    ({"/p/a.py": [8, "8", {"severity": "8"}]}, {"/p/a.py": {"errors": 1, "warnings": 0}}),
    ({"rel.py": [{"severity": 4}]}, {os.path.join(os.getcwd(), "rel.py"): {"errors": 0, "warnings": 1}}),
])
def test_diagnostics_from_a_detail(detail, expected):
    assert tabs._diagnostics_from_detail(detail) == expected


def test_draft_paths(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    project = str(tmp_path / "p")
    drafts = {"/abs/saved.py": {"unsaved": False}, "/abs/dirty.py": {"unsaved": True}, "/abs/empty.py": {},
              "/abs/odd.py": "x", "/abs/zero.py": {"unsaved": 0}, "~/home.py": None, "sub/rel.py": {"unsaved": None}}
    assert tabs._draft_paths(project, drafts) == {
        "/abs/dirty.py", "/abs/empty.py", "/abs/odd.py", "/abs/zero.py", str(tmp_path / "home" / "home.py"),
        os.path.join(project, "sub/rel.py")}


def test_the_record_of_a_project(bus, domain, tmp_path, project, emitter):
    a, b, outside = recent(project, "a.py", "src/b.py", "../outside.py")
    link = tmp_path / "link"
    link.symlink_to(project)
    key = snapshot_cache._snapshot_cache_key(str(project))
    snapshot_cache._store_read(key, {"staged": ["a.py", "gone.py"], "unstaged": ["src/b.py", "a.py"],
                                     "untracked": [], "statuses": {}}, snapshot_cache._start_read(key))
    handle(domain, event(bus, "DiagnosticsDetailChanged", str(link),
                         {"detail": {a: [{"severity": 8}], outside: [{"severity": 4}]}}),
           event(bus, "DraftStateChanged", str(project), {"drafts": {"src/b.py": {}, outside: {"unsaved": True}}}),
           event(bus, "GitSnapshotChanged", str(project),
                 {"decorations": {"statuses": {"a.py": "staged_modified", "src/b.py": 5, "../outside.py": "added"}}}))
    settle(domain)
    record = emitter.records[-1]
    assert list(record) == ["projectPath", "gitActual", "items"]
    assert record == {
        "projectPath": str(project),
        "gitActual": {"a.py": ["staged", "modified"], "src/b.py": ["modified"]},
        "items": [
            {"path": a, "gitStatus": "staged_modified", "hasDraft": False, "diagnostics": {"errors": 1, "warnings": 0}},
            {"path": b, "gitStatus": "", "hasDraft": True, "diagnostics": {"errors": 0, "warnings": 0}},
            {"path": os.path.realpath(outside), "gitStatus": "", "hasDraft": True,
             "diagnostics": {"errors": 0, "warnings": 1}},
        ]}
    assert [list(item) for item in record["items"]] == [["path", "gitStatus", "hasDraft", "diagnostics"]] * 3


def test_without_retained_facts_the_sidecar_drafts_and_the_git_snapshot_are_read(bus, domain, project, emitter, live):
    a, b = recent(project, "a.py", "b.py")
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar.upsert_cached_document(file_path=b, content="draft", base_sha256="0" * 64, run_id="r", shell_id="s",
                                   shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()
    key = snapshot_cache._snapshot_cache_key(str(project))
    snapshot_cache._store_read(key, {"staged": [], "unstaged": ["a.py"], "untracked": [],
                                     "statuses": {"a.py": "modified"}}, snapshot_cache._start_read(key))
    record = domain.run(tabs.build_file_tabs_projection(str(project)))
    assert [(i["gitStatus"], i["hasDraft"]) for i in record["items"]] == [("modified", False), ("", True)]
    assert live.asked == []
    # A stale cache is read again: the file is untracked now.
    snapshot_cache.mark_status_cache_dirty(str(project))
    live.snapshot = {"staged": [], "unstaged": [], "untracked": ["b.py"], "statuses": {"b.py": "untracked"}}
    record = domain.run(tabs.build_file_tabs_projection(str(project)))
    assert record["gitActual"] == {"b.py": ["modified"]}
    assert [i["gitStatus"] for i in record["items"]] == ["", "untracked"]
    assert live.asked == [str(project)]


def test_a_failing_live_read_leaves_git_out_of_the_marks_and_keeps_the_drafts(domain, project, live, monkeypatch):
    a, b = recent(project, "a.py", "b.py")
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar.upsert_cached_document(file_path=b, content="draft", base_sha256="0" * 64, run_id="r", shell_id="s",
                                   shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()

    def unreachable(root):
        raise RuntimeError("the git service is not reachable")

    monkeypatch.setattr(tabs, "get_snapshot", unreachable)
    record = domain.run(tabs.build_file_tabs_projection(str(project)))
    assert [(i["gitStatus"], i["hasDraft"]) for i in record["items"]] == [("", False), ("", True)]
    assert record["gitActual"] == {}


def test_a_snapshot_fact_without_statuses_empties_every_status(bus, domain, project, emitter):
    recent(project, "a.py")
    key = snapshot_cache._snapshot_cache_key(str(project))
    snapshot_cache._store_read(key, {"staged": [], "unstaged": [], "untracked": ["a.py"],
                                     "statuses": {"a.py": "untracked"}}, snapshot_cache._start_read(key))
    handle(domain, event(bus, "GitSnapshotChanged", str(project), {"decorations": {"other": 1}}))
    settle(domain)
    assert emitter.records[-1]["items"][0]["gitStatus"] == ""
    assert emitter.records[-1]["gitActual"] == {"a.py": ["modified"]}


@pytest.mark.parametrize("entries, count", [(15, 12), (12, 12)])
def test_at_most_twelve_recent_files_are_taken_before_unusable_ones_are_skipped(domain, project, entries, count):
    paths = files(project, *[f"f{n}.py" for n in range(entries)])
    recents = [{"path": path} for path in paths]
    recents[3] = {"path": "", "label": "no path"}  # the sidecar itself drops entries without a text path
    recents[5] = {"path": ""}
    write_sidecar(project, recent_files=recents)
    record = domain.run(tabs.build_file_tabs_projection(str(project)))
    assert [item["path"] for item in record["items"]] == \
        [path for n, path in enumerate(paths[:12]) if n not in (3, 5)]
    assert count - 2 == len(record["items"])


def test_the_decorations_asked_for_cover_files_past_the_recent_ones_from_the_same_facts(bus, domain, project, emitter):
    paths = recent(project, *[f"f{n:02}.py" for n in range(15)])
    old, older = paths[13], paths[14]
    (outside,) = files(project.parent, "outside.py")
    key = snapshot_cache._snapshot_cache_key(str(project))
    snapshot_cache._store_read(key, {"staged": [], "unstaged": ["f14.py"], "untracked": [], "statuses": {}},
                               snapshot_cache._start_read(key))
    handle(domain, event(bus, "DiagnosticsDetailChanged", str(project), {"detail": {old: [{"severity": 8}]}}),
           event(bus, "DraftStateChanged", str(project), {"drafts": {older: {"unsaved": True}}}),
           event(bus, "GitSnapshotChanged", str(project), {"decorations": {"statuses": {"f14.py": "modified"}}}))
    settle(domain)
    assert old not in [item["path"] for item in emitter.records[-1]["items"]]
    # Asked in the window's order; a file outside the project, the project itself and a repeated ask
    # of a recent file are answered as the projection would, those outside left out.
    record = domain.run(tabs.build_file_tab_decorations(str(project), [older, outside, str(project), old, paths[0]]))
    assert record == {
        "projectPath": str(project),
        "gitActual": {"f14.py": ["modified"]},
        "items": [
            {"path": older, "gitStatus": "modified", "hasDraft": True, "diagnostics": {"errors": 0, "warnings": 0}},
            {"path": old, "gitStatus": "", "hasDraft": False, "diagnostics": {"errors": 1, "warnings": 0}},
            {"path": paths[0], "gitStatus": "", "hasDraft": False, "diagnostics": {"errors": 0, "warnings": 0}},
        ]}


def test_without_retained_facts_the_decorations_asked_for_read_the_sidecar_drafts(domain, project):
    paths = recent(project, *[f"f{n:02}.py" for n in range(14)])
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar.upsert_cached_document(file_path=paths[13], content="draft", base_sha256="0" * 64, run_id="r",
                                   shell_id="s", shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()
    record = domain.run(tabs.build_file_tab_decorations(str(project), [paths[13]]))
    assert [(item["path"], item["hasDraft"]) for item in record["items"]] == [(paths[13], True)]


@pytest.mark.parametrize("paths", [None, "/p/a.py", {"a": 1}, ["/p/a.py", 3], [""], ["/p/" + "a" * 4094],
                                   ["/p/a.py"] * 1001])
def test_a_request_for_decorations_takes_a_bounded_list_of_paths(domain, paths):
    with pytest.raises(ValueError, match="paths must be a list of at most 1000 file paths"):
        domain.run(tabs.handle_file_tab_decorations_request({"paths": paths}, source_name="client_aaaaaaaaaaaa"))
