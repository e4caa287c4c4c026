import logging
import os

import pytest

from app.apps.code_zov.explorer.services import render_state
from app.apps.code_zov.explorer.services.render_state import bootstrap, listings, workspace
from app.apps.code_zov.project_sidecar import ProjectSidecar


@pytest.mark.parametrize("given, order", [
    (["b/c", "", "a", "b", "a/b/c", "A"], ["A", "a", "b", "b/c", "a/b/c"]),
    (["a", "a"], ["a", "a"]),
    ([], []),
])
def test_replay_order(given, order):
    assert listings._sort_open_directories_for_replay(given) == order


@pytest.mark.parametrize("base, extra, merged", [
    (["src/", " docs ", "src"], ["/src/app/", ""], ["docs", "src", "src/app"]),
    (["a"], ["a/b/", "a"], ["a", "a/b"]),
    (["."], ["", "  ", "/"], ["."]),
    ([], [], []),
])
def test_merge(base, extra, merged):
    assert bootstrap._merge_open_directories(base, extra) == merged


@pytest.mark.parametrize("rels, opened, affected", [
    (["top.txt", "a/b/c.txt"], ["a", "a/b"], [".", "a", "a/b"]),
    (["a/b/c.txt"], ["a/b"], ["a/b"]),
    (["a"], ["a", "ab"], [".", "a"]),
    (["ab/x"], ["a", "ab"], ["ab"]),
    (["."], ["a"], ["."]),
    (["deep/x/y"], [""], []),
    ([], ["a"], []),
])
def test_affected_directories(rels, opened, affected):
    assert workspace._affected_directories_for_rels(rels, opened) == affected


def test_paths_to_rels(tmp_path):
    root = tmp_path / "proj"
    (root / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(root)
    paths = [str(root), str(root / "sub" / "f"), str(tmp_path / "link" / "sub" / "f"), str(tmp_path / "elsewhere"),
             "", "   ", str(root / "new")]
    assert bootstrap._abs_paths_to_rels(str(root), paths) == [".", "sub/f", "new"]


def stored(root, directories):
    sidecar = ProjectSidecar.load_or_create(str(root))
    sidecar.set_open_directories(directories)
    sidecar.save()
    return sidecar


def test_pruning_writes_back_only_a_change(tmp_path, caplog):
    root = tmp_path / "proj"
    for name in ("a", "b", "a/c"):
        (root / name).mkdir(parents=True)
    (root / "file").write_text("f")
    outside = tmp_path / "out"
    outside.mkdir()
    (root / "escape").symlink_to(outside)
    (root / "inner").symlink_to(root / "a")
    caplog.set_level(logging.INFO, logger="app.apps.code_zov.explorer.services.render_state")
    sidecar = stored(root, ["a", "gone", "b", "file", "escape", "", "a/c", "a", "inner", "../out"])
    state = bootstrap._load_pruned_open_directory_state(root)
    assert state == render_state.OpenDirectoryState(["a", "b", "a/c", "a", "inner"], True)
    sidecar.reload()
    assert sidecar.get_open_directories() == ["a", "b", "a/c", "a", "inner"]
    assert caplog.messages == [f"[explorer_render_state] pruned missing open directories project={root} before=10 after=5"]
    caplog.clear()
    mtime = os.stat(sidecar.path).st_mtime_ns
    assert bootstrap._load_pruned_open_directory_state(root) == render_state.OpenDirectoryState(
        ["a", "b", "a/c", "a", "inner"], False)
    assert os.stat(sidecar.path).st_mtime_ns == mtime and caplog.messages == []


@pytest.mark.parametrize("value", [{"a": 1}, ["a", 3], "a"])
def test_a_malformed_stored_list_gives_nothing_and_writes_nothing(tmp_path, caplog, value):
    root = tmp_path / "proj"
    root.mkdir()
    sidecar = stored(root, [])
    with sidecar.locked():
        sidecar._data["open_directories"] = value
    caplog.set_level(logging.WARNING, logger="app.apps.code_zov.explorer.services.render_state")
    assert bootstrap._load_pruned_open_directory_state(root) == render_state.OpenDirectoryState([], False)
    assert sidecar.get_open_directories() == value
    assert [r.getMessage().split(":")[0] for r in caplog.records] == ["Failed to load Explorer open directories"]


def test_a_folder_stored_during_prunes_survives(tmp_path):
    import threading
    root = tmp_path / "proj"
    (root / "kept").mkdir(parents=True)
    (root / "opened").mkdir()
    sidecar = stored(root, ["kept", "gone"])
    done = threading.Event()

    def open_folder():
        # what an explorer does when the user opens a folder: add it under the document's lock
        while not done.is_set():
            with sidecar.locked():
                current = sidecar.get_open_directories()
                if "opened" not in current:
                    sidecar.set_open_directories([*current, "opened"])
                    sidecar.save()
                    return

    opener = threading.Thread(target=open_folder)
    opener.start()
    for round_number in range(1000):
        if round_number % 100 == 0:
            with sidecar.locked():
                sidecar.set_open_directories([*sidecar.get_open_directories(), "gone"])
        bootstrap._load_pruned_open_directory_state(root)
    done.set()
    opener.join()
    assert "opened" in sidecar.get_open_directories() and "gone" not in sidecar.get_open_directories()


class FakeListings:
    """The two slots filled with a listing per directory; `failing` ones raise."""

    def __init__(self, monkeypatch, failing=()):
        self.asked = []
        self.failing = set(failing)
        monkeypatch.setattr(render_state, "list_directory", self.list_directory)
        monkeypatch.setattr(render_state, "explorer_listing_from_fs_directory_listing",
                            lambda raw: {"cwd": raw["path"], "entries": []})

    def list_directory(self, rel):
        self.asked.append(rel)
        if rel in self.failing:
            raise OSError(f"cannot list {rel}")
        return {"path": rel}


def test_bootstrap_snapshot_and_its_notifications(domain, tmp_path, monkeypatch, caplog):
    root = tmp_path / "proj"
    for name in ("b", "a", "a/x"):
        (root / name).mkdir(parents=True)
    stored(root, ["b", "gone", "a"])
    fake = FakeListings(monkeypatch, failing={"missing"})
    caplog.set_level(logging.DEBUG, logger="app.apps.code_zov.explorer.services.render_state")
    snapshot = domain.run(render_state.build_bootstrap_snapshot(root, extra_open_directories=["a/x/", "missing"]))
    assert snapshot == render_state.ExplorerBootstrapSnapshot(
        {"cwd": ".", "entries": []}, ["a", "b", "missing", "a/x"],
        [{"cwd": "a", "entries": []}, {"cwd": "b", "entries": []}, {"cwd": "a/x", "entries": []}])
    assert fake.asked == [".", "a", "b", "missing", "a/x"]
    assert ("[explorer_render_state] skipped open directory listing rel=missing error=cannot list missing"
            in caplog.messages)
    assert ProjectSidecar.load_or_create(str(root)).get_open_directories() == ["b", "a"]
    sent = []

    async def emit(method, payload, reply_to=None):
        sent.append((method, payload))
    domain.run(render_state.emit_bootstrap_snapshot(emit, snapshot))
    assert sent == [("explorer.list.updated", {"cwd": ".", "entries": []}),
                    ("explorer.openDirs.updated", {"dirs": ["a", "b", "missing", "a/x"], "hydrate": "backend"}),
                    ("explorer.list.updated", {"cwd": "a", "entries": []}),
                    ("explorer.list.updated", {"cwd": "b", "entries": []}),
                    ("explorer.list.updated", {"cwd": "a/x", "entries": []})]


def test_a_failed_root_listing_fails_the_snapshot(domain, tmp_path, monkeypatch):
    (tmp_path / "proj").mkdir()
    FakeListings(monkeypatch, failing={"."})
    with pytest.raises(OSError, match="cannot list ."):
        domain.run(render_state.build_bootstrap_snapshot(tmp_path / "proj"))
