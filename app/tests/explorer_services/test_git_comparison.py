import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.explorer.services import git_comparison as comparison
from app.apps.code_zov.worker_services import git_service
from app.tests.git_client.support import GitPeer, default_answer, snapshot_reply


class Bases:
    """The history store's per-project diff base, as `get_diff_base` answers it."""

    def __init__(self):
        self.bases = {}
        self.asked = []

    def get_diff_base(self, project_path):
        self.asked.append(project_path)
        return self.bases.get(project_path, "HEAD")


@pytest.fixture
def bases(monkeypatch):
    store = Bases()
    monkeypatch.setattr(stores, "get_history_store", lambda: store)
    monkeypatch.setattr(comparison, "_cache", {})
    return store


@pytest.fixture
def peer(transport):
    changes = []

    def answer(method, params):
        if method == "git.worktreeChanges.get":
            return {"dto": "GitWorktreeChanges", "version": 1, "root": params["root"], "base": params["base"],
                    "isRepository": True, "changes": list(changes), "truncated": False}
        if method == "git.snapshot.get":
            return snapshot_reply(params["root"], statuses={"a.py": "modified"})
        return default_answer(method, params)

    answering = GitPeer(transport, answer)
    answering.changes = changes
    yield answering
    answering.stop()


def test_head_view(tmp_path, bases, peer):
    git_service.mark_status_cache_dirty()
    assert comparison.selected_ref(tmp_path) == "HEAD"
    comparison.require_head(tmp_path)
    assert comparison.cached_statuses(tmp_path) == {}
    git_service.get_statuses_for_root(tmp_path)
    assert comparison.cached_statuses(tmp_path) == {"a.py": "modified"}
    assert not comparison.is_historical_change(tmp_path, "a.py")
    assert bases.asked[0] == str(tmp_path.resolve())


def test_lower_case_head_is_a_historical_base(tmp_path, bases, peer):
    bases.bases[str(tmp_path.resolve())] = "head"
    with pytest.raises(ValueError, match="^Return to HEAD view before staging, committing, or restoring files$"):
        comparison.require_head(tmp_path)
    ran = []
    with pytest.raises(ValueError):
        comparison.head_action(tmp_path, lambda: ran.append(1))
    assert ran == [] and comparison.cached_statuses(tmp_path) == {}


def test_installed_comparison(tmp_path, bases, peer):
    first, second = tmp_path / "one", tmp_path / "two"
    first.mkdir(), second.mkdir()
    bases.bases[str(first)] = "main"
    peer.changes[:] = [{"path": "src/a.py", "code": "M"}]
    comparison.install(first, comparison.compute(first, "other", "abc"))
    assert comparison.cached_statuses(first) == {} and not comparison.is_historical_change(first, "src/a.py")
    installed = comparison.compute(first, "main", "abc")
    assert installed.ref == "main"
    comparison.install(first, installed)
    statuses = comparison.cached_statuses(first)
    statuses["x"] = "modified"
    assert comparison.cached_statuses(first) == {"src/a.py": "modified"}
    assert comparison.is_historical_change(first, "src/a.py") and not comparison.is_historical_change(first, "src")
    comparison.install(second, installed)
    assert comparison.cached_statuses(first) == {}
    assert comparison.head_action(second, lambda: "done") == "done"


def test_change_codes_and_limit(tmp_path, bases, peer, calls):
    codes = {"??": "untracked", "C": "added", "T": "modified", "UU": "conflict", "R": "renamed", " M ": "modified",
             "X": "modified", "D": "deleted", "A": "added"}
    peer.changes[:] = [{"path": f"f{i}", "code": code} for i, code in enumerate(codes)]
    peer.changes.append({"path": "f0", "code": "D", "originalPath": "old"})
    result = comparison.compute(tmp_path, "main", "rev")
    assert result.statuses == {"f0": "deleted", **{f"f{i}": status for i, status in enumerate(codes.values()) if i}}
    assert calls.calls[-1][1]["base"] == "rev" and calls.calls[-1][1]["limit"] == 100000
    # the git client drops a change without a code before it gets here
    assert comparison._status_of_code("") == "modified"
    peer.changes[:] = [{"path": f"p{i}", "code": "M"} for i in range(99999)]
    assert len(comparison.compute(tmp_path, "main", "rev").statuses) == 99999
    peer.changes.append({"path": "last", "code": "M"})
    with pytest.raises(ValueError, match="^Historical decorations exceed the 100,000-path limit$"):
        comparison.compute(tmp_path, "main", "rev")


@pytest.mark.parametrize("snapshot, flags, statuses", [
    (None, {}, {}),
    ({}, {}, {}),
    ({"staged": ["a", "b"], "unstaged": ["b", "c"], "untracked": ["c", "d"],
      "statuses": {"a": "added", "b": "staged_modified", "c": "modified", "d": "untracked"}},
     {"a": ["staged"], "b": ["staged", "modified"], "c": ["modified"], "d": ["modified"]},
     {"a": "staged", "b": "staged_modified", "c": "modified", "d": "untracked"}),
    ({"staged": [], "unstaged": ["m"], "untracked": [], "statuses": {"m": "deleted", "i": "ignored"}},
     {"m": ["modified"]}, {"m": "deleted", "i": "ignored"}),
])
def test_working_state(snapshot, flags, statuses):
    assert comparison.actual_flags(snapshot) == flags
    assert list(comparison.actual_flags(snapshot)) == list(flags)
    assert comparison.actual_statuses(snapshot) == statuses
