import importlib
import threading

import pytest

from app.apps.code_zov.explorer import project_root_state


@pytest.fixture
def state(monkeypatch):
    monkeypatch.setattr(project_root_state, "_project_root", project_root_state._project_root)
    return project_root_state


def test_starts_at_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    fresh = importlib.reload(project_root_state)
    try:
        assert fresh.get_project_root() == tmp_path
    finally:
        monkeypatch.undo()
        importlib.reload(project_root_state)


@pytest.mark.parametrize("given", ["~/proj", "proj", "proj/", "link", "./proj/../proj"])
def test_accepted_forms(state, tmp_path, monkeypatch, given):
    (tmp_path / "proj").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "proj")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    resolved = state.set_project_root(given)
    assert resolved == (tmp_path / "proj").resolve() and state.get_project_root() == resolved


@pytest.mark.parametrize("given", ["file.txt", "missing", "link-to-nothing"])
def test_refusals_keep_the_root(state, tmp_path, monkeypatch, given):
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "link-to-nothing").symlink_to(tmp_path / "nowhere")
    monkeypatch.chdir(tmp_path)
    state.set_project_root(str(tmp_path))
    with pytest.raises(ValueError, match="^project path must be an existing directory$"):
        state.set_project_root(given)
    assert state.get_project_root() == tmp_path.resolve()


def test_eight_threads(state, tmp_path):
    roots = [tmp_path / f"r{i}" for i in range(8)]
    for root in roots:
        root.mkdir()
    start = threading.Barrier(8)
    seen = []

    def work(root):
        start.wait()
        for _ in range(200):
            assert state.set_project_root(str(root)) == root.resolve()
            seen.append(state.get_project_root())

    threads = [threading.Thread(target=work, args=(root,)) for root in roots]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert set(seen) <= {root.resolve() for root in roots} and len(seen) == 1600
    with state._LOCK:
        with state._LOCK:
            assert state.get_project_root() in {root.resolve() for root in roots}
