"""Project roots resolved once until the next project switch, and where a resolved path lies."""

import pytest

from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.worker_services import event_bus
from app.libs.resolved_roots import relative_inside, resolved_root


@pytest.fixture
def switches(monkeypatch):
    """Both ways the app changes project, with their state put back after the test."""
    for module, name in ((event_bus, "_project_generation"), (event_bus, "_current_project_root"),
                         (project_root_state, "_project_root")):
        monkeypatch.setattr(module, name, getattr(module, name))
    return {"generation": event_bus.next_project_generation, "explorer root": project_root_state.set_project_root}


@pytest.mark.parametrize("switch", ["generation", "explorer root"])
def test_a_root_is_followed_anew_only_after_a_project_switch(tmp_path, switches, switch):
    first, second, link = tmp_path / "first", tmp_path / "second", tmp_path / "project"
    first.mkdir()
    second.mkdir()
    link.symlink_to(first)
    assert resolved_root(str(link)) == str(first)
    link.unlink()
    link.symlink_to(second)
    assert resolved_root(link) == str(first)  # kept: the same project
    switches[switch](str(link))
    assert resolved_root(str(link)) == str(second)


def test_home_and_the_working_directory_are_taken_as_they_are_now(tmp_path, monkeypatch):
    for home in ("a", "b"):
        (tmp_path / home / "p").mkdir(parents=True)
    for home in ("a", "b"):
        monkeypatch.setenv("HOME", str(tmp_path / home))
        assert resolved_root("~/p") == str(tmp_path / home / "p")
        monkeypatch.chdir(tmp_path / home)
        assert resolved_root("p") == str(tmp_path / home / "p")


@pytest.mark.parametrize("root, path, relative", [
    ("/w/app", "/w/app/src/m.py", "src/m.py"),
    ("/w/app", "/w/app", "."),
    ("/w/app", "/w/app2/m.py", None),
    ("/w/app", "/w/m.py", None),
    ("/", "/w/m.py", "w/m.py"),
    ("/w/app", "w/app/m.py", None),
])
def test_relative_inside_compares_whole_components(root, path, relative):
    assert relative_inside(root, path) == relative
