import threading

import pytest

from app.apps.code_zov import draft_index_sidecar
from app.apps.code_zov.explorer.services import file_ops


class Clock:
    """`now` is the monotonic reading; `wall` is the wall clock, which the test may set back."""

    def __init__(self):
        self.now = 1000.0
        self.wall = 5000.0

    def time(self):
        return self.wall

    def monotonic(self):
        return self.now


class Index:
    """Counts loads; `gate` (when set) holds a load until the test releases it."""

    def __init__(self):
        self.loads = 0
        self.files = {"a.txt"}
        self.gate = None
        self.entered = threading.Event()
        self.fail = False

    def load_or_create(self, key):
        self.key = key
        return self

    def reload(self):
        self.loads += 1
        if self.fail:
            raise OSError("unreadable")
        if self.gate is not None:
            self.entered.set()
            self.gate.wait(30)

    def snapshot(self):
        return set(self.files), {"d"}


@pytest.fixture
def index(monkeypatch):
    fake = Index()
    monkeypatch.setattr(draft_index_sidecar, "DraftIndexSidecar", fake)
    monkeypatch.setattr(file_ops, "_DRAFT_INDEX_CACHE", {})
    return fake


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(file_ops, "time", fake)
    return fake


def test_entry_lives_two_seconds(tmp_path, index, clock):
    first = file_ops._get_draft_index_snapshot(tmp_path)
    clock.now += 1
    assert file_ops._get_draft_index_snapshot(tmp_path) is not None and index.loads == 1
    assert file_ops._get_draft_index_snapshot(tmp_path)[0] is first[0]
    clock.now += 1
    file_ops._get_draft_index_snapshot(tmp_path)
    assert index.loads == 2


def test_wall_clock_set_back_does_not_extend_an_entry(tmp_path, index, clock):
    file_ops._get_draft_index_snapshot(tmp_path)
    clock.wall -= 100
    clock.now += 1
    file_ops._get_draft_index_snapshot(tmp_path)
    assert index.loads == 1
    clock.now += 1
    file_ops._get_draft_index_snapshot(tmp_path)
    assert index.loads == 2


def test_invalidation(tmp_path, index, clock):
    other = tmp_path / "other"
    other.mkdir()
    file_ops._get_draft_index_snapshot(tmp_path)
    file_ops._get_draft_index_snapshot(other)
    file_ops.mark_draft_cache_dirty(tmp_path)
    assert set(file_ops._DRAFT_INDEX_CACHE) == {str(other.resolve())}
    file_ops._get_draft_index_snapshot(tmp_path)
    assert index.loads == 3
    file_ops.mark_draft_cache_dirty()
    assert file_ops._DRAFT_INDEX_CACHE == {}


def test_link_and_target_share_an_entry(tmp_path, index, clock):
    link = tmp_path / "link"
    (tmp_path / "real").mkdir()
    link.symlink_to(tmp_path / "real")
    file_ops._get_draft_index_snapshot(link)
    file_ops._get_draft_index_snapshot(tmp_path / "real")
    assert index.loads == 1 and index.key == str((tmp_path / "real").resolve())


def test_failure_reads_as_no_drafts_for_the_window(tmp_path, index, clock):
    index.fail = True
    assert file_ops._get_draft_index_snapshot(tmp_path) == (set(), set())
    index.fail = False
    assert file_ops._get_draft_index_snapshot(tmp_path) == (set(), set())
    file_ops.mark_draft_cache_dirty(tmp_path)
    assert file_ops._get_draft_index_snapshot(tmp_path) == ({"a.txt"}, {"d"})


@pytest.mark.parametrize("invalidate", [lambda root: file_ops.mark_draft_cache_dirty(root),
                                        lambda root: file_ops.mark_draft_cache_dirty()])
def test_invalidation_during_a_load_is_not_undone(tmp_path, index, clock, invalidate):
    index.gate = threading.Event()
    held = threading.Thread(target=file_ops._get_draft_index_snapshot, args=(tmp_path,))
    held.start()
    assert index.entered.wait(30)
    invalidate(tmp_path)
    index.gate.set()
    held.join(30)
    index.gate = None
    index.files = set()
    assert file_ops._get_draft_index_snapshot(tmp_path) == (set(), {"d"})
    assert index.loads == 2


def test_draft_index_snapshot_of_a_real_project(tmp_path, monkeypatch):
    from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
    project = tmp_path / "p"
    (project / "src" / "deep").mkdir(parents=True)
    index = DraftIndexSidecar.load_or_create(project)
    index.update_from_abs_file(project / "src" / "deep" / "a.py", unsaved=True)
    index.update_from_abs_file(tmp_path / "elsewhere.py", unsaved=True)
    index.reload()
    assert index.snapshot() == ({"src/deep/a.py"}, {"src", "src/deep"})
