"""Historical content of secondary windows against a real history store and sidecar in a temporary
home and the real fact bus: activation checks, the foreground a commit writes, invalidation, the
project switch and the record a window receives."""

import dataclasses

import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.host import secondary_content_backend as backend
from app.apps.code_zov.host.secondary_content_state import HistoricalContent, SecondaryContentState
from app.apps.code_zov.open_state_backend import read_client_foreground
from app.tests.open_state.support import A, B, files, stored


@dataclasses.dataclass(frozen=True)
class Side:
    state: str
    path: str | None
    identity: str | None
    text: str | None


@dataclasses.dataclass(frozen=True)
class Pair:
    commit_id: str
    parent_id: str | None
    index: int
    original: Side
    modified: Side


PAIR = Pair("c0ffee", "beef01", 2, Side("modified", "src/a.py", "blob-1", "old\n"),
            Side("modified", "src/a.py", "blob-2", "new\n"))
ROOT_PAIR = Pair("c0ffee", None, 0, Side("added", None, None, None), Side("added", "b.py", "blob-3", "b\n"))


@pytest.fixture
def history(tmp_path, monkeypatch):
    store = HistoryStore(tmp_path / "data" / "history.json")
    monkeypatch.setattr(stores, "_history_store", store)
    return store


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    monkeypatch.setattr(backend, "_state", SecondaryContentState())
    monkeypatch.setattr(backend, "_foreground_revisions", {})
    monkeypatch.setattr(backend, "_subscribed", False)


@pytest.fixture
def active(history, project, bus):
    history.set_active_project(str(project))
    return bus.next_project_generation(str(project))


def activate(pair=PAIR, client=A):
    token = backend.begin_historical_content(client, "secondary")
    return token, backend.commit_historical_content(token, HistoricalContent("snap-1", pair))


@pytest.mark.parametrize("client", [A.upper(), f" {A}", f"{A} ", "client_short", "", "nobody"])
def test_an_id_not_in_normal_form_is_refused(active, client):
    with pytest.raises(ValueError, match="^client_identity_required$"):
        backend.begin_historical_content(client, "secondary")


def test_no_active_project_refuses_and_subscribes_nothing(history, bus):
    with pytest.raises(RuntimeError, match="^active_project_missing$"):
        backend.begin_historical_content(A, "secondary")
    assert backend._subscribed is False and bus._handlers.get("ProjectSwitchStarted", []) == []


def test_no_generation_refuses(history, project, bus):
    history.set_active_project(str(project))
    with pytest.raises(RuntimeError, match="^project_generation_missing$"):
        backend.begin_historical_content(A, "secondary")
    bus.next_project_generation(str(project / "other"))  # a generation, but of another root
    with pytest.raises(RuntimeError, match="^project_generation_missing$"):
        backend.begin_historical_content(A, "secondary")


def test_a_primary_window_is_refused(active):
    with pytest.raises(PermissionError, match="^secondary_client_required$"):
        backend.begin_historical_content(A, "primary")


def test_a_commit_writes_the_secondary_foreground_and_answers_the_open_state(active, project):
    token, activation = activate()
    assert activation.project_generation == active == token.project_generation
    foreground = activation.foreground
    assert (foreground["clientInstanceId"], foreground["path"], foreground["clientRole"], foreground["reason"]) == \
        (A, None, "secondary", backend.HISTORICAL_REASON)
    assert stored(project)["client_foregrounds"][A]["client_role"] == "secondary"
    assert activation.open_state["projectPath"] == str(project)
    assert activation.open_state["reason"] == backend.HISTORICAL_REASON
    assert backend._foreground_revisions == {A: foreground["revision"]}


def test_the_record_a_window_receives(active, project):
    token, _ = activate()
    assert backend.secondary_content_projection(A, "secondary", str(project), None) == {
        "kind": "historicalDiff", "revision": token.revision, "projectPath": str(project),
        "projectGeneration": active, "snapshotId": "snap-1", "commitId": "c0ffee", "parentId": "beef01",
        "fileIndex": 2,
        "original": {"state": "modified", "path": "src/a.py", "id": "blob-1", "text": "old\n"},
        "modified": {"state": "modified", "path": "src/a.py", "id": "blob-2", "text": "new\n"},
    }
    activate(ROOT_PAIR)
    record = backend.secondary_content_projection(A, "secondary", str(project), "")
    assert record["parentId"] is None
    assert record["original"] == {"state": "added", "path": None, "id": None, "text": None}


def test_the_projection_is_none_where_the_window_shows_no_diff(active, project, bus):
    activate()
    other_file, = files(project, "w.py")
    assert backend.secondary_content_projection(A, "primary", str(project), None) is None
    assert backend.secondary_content_projection(A, "secondary", str(project), other_file) is None
    assert backend.secondary_content_projection(A, "secondary", str(project / "sub"), None) is None
    assert backend.secondary_content_projection(B, "secondary", str(project), None) is None
    bus.next_project_generation(str(project))  # the snapshot is of an older generation now
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is None


def test_a_commit_after_a_project_switch_is_none(active, project, bus, domain):
    token = backend.begin_historical_content(A, "secondary")
    domain.run(bus.publish(bus.build_event("ProjectSwitchStarted", source="test")))
    domain.run(bus._queue.join())
    assert backend.commit_historical_content(token, HistoricalContent("snap-1", PAIR)) is None
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is None


def test_the_switch_handler_is_subscribed_once(active, bus):
    activate()
    activate(client=B)
    assert bus._handlers["ProjectSwitchStarted"] == [backend._on_project_switch]


@pytest.mark.parametrize("change", ["active project", "generation", "superseded", "closed"])
def test_a_late_commit_changes_nothing(active, project, history, bus, change):
    token = backend.begin_historical_content(A, "secondary")
    if change == "active project":
        history.set_active_project(str(project / "elsewhere"))
    elif change == "generation":
        bus.next_project_generation(str(project))
    elif change == "superseded":
        backend.begin_historical_content(A, "secondary")
    else:
        backend.close_secondary_content(A)
    assert backend.commit_historical_content(token, HistoricalContent("snap-1", PAIR)) is None
    assert A not in stored(project).get("client_foregrounds", {}) and backend._foreground_revisions == {}
    if change == "active project":  # still pending: its release is the caller's
        assert backend._state.is_current(token)


def test_a_failing_foreground_write_commits_nothing_and_keeps_the_token(active, project, tmp_path, monkeypatch):
    token = backend.begin_historical_content(A, "secondary")

    def refuse(*args, **kwargs):
        raise PermissionError("sidecar is read-only")

    monkeypatch.setattr(backend, "write_client_foreground", refuse)
    with pytest.raises(PermissionError):
        backend.commit_historical_content(token, HistoricalContent("snap-1", PAIR))
    assert backend._state.is_current(token)
    assert backend._state.snapshot(A, str(project), active).content is None


def test_the_activations_own_foreground_keeps_the_content_and_a_newer_one_removes_it(active, project):
    _, activation = activate()
    backend.reconcile_secondary_foreground(activation.foreground)
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is not None
    # a later write with the historical reason (another activation's) keeps it too
    backend.reconcile_secondary_foreground({**activation.foreground, "revision": activation.foreground["revision"] + 1})
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is not None
    opened, = files(project, "x.py")
    newer = read_client_foreground(str(project), A)
    newer = {**newer, "path": opened, "revision": activation.foreground["revision"] + 1, "reason": "file_open"}
    backend.reconcile_secondary_foreground(newer)
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is None
    assert backend._foreground_revisions == {}


def test_reconcile_of_a_window_without_content_changes_nothing(active, project):
    activate()
    backend.reconcile_secondary_foreground({"clientInstanceId": B, "revision": 9, "reason": "file_open"})
    assert backend.secondary_content_projection(A, "secondary", str(project), None) is not None


def test_abort_releases_the_token(active, project):
    token = backend.begin_historical_content(A, "secondary")
    backend.abort_historical_content(token)
    assert backend.commit_historical_content(token, HistoricalContent("snap-1", PAIR)) is None
    backend.abort_historical_content(token)  # stale: nothing


def test_a_project_opened_through_a_link_shows_its_diff(history, project, bus, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(project)
    history.set_active_project(str(link))  # the history keeps the path as opened
    generation = bus.next_project_generation(str(link))
    token, activation = activate()
    assert activation is not None and token.project_path == str(project)
    # the fan-out asks with the foreground's project, which the store names by its real path
    record = backend.secondary_content_projection(A, "secondary", activation.foreground["projectPath"], None)
    assert (record["projectPath"], record["projectGeneration"]) == (str(project), generation)
    assert backend.secondary_content_projection(A, "secondary", str(link), None) == record
