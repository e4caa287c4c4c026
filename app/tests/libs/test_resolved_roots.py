"""Project roots resolved once until the next project switch, and where a resolved path lies."""

import os

import pytest

from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.worker_services import event_bus
from app.libs.resolved_roots import relative_inside, resolve_path, resolved_root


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


def _tree(tmp_path):
    """A project reached through a link, with a file, a missing name, links inside and out."""
    real, outside = tmp_path / "real", tmp_path / "outside"
    (real / "src").mkdir(parents=True)
    (real / "src" / "m.py").write_text("")
    (real / "notes.txt").write_text("")
    outside.mkdir()
    (real / "out").symlink_to(outside)
    (real / "src" / "back").symlink_to(real / "notes.txt")
    (tmp_path / "project").symlink_to(real)
    return tmp_path / "project", real


@pytest.mark.parametrize("below", [
    "", "src/m.py", "src", "notes.txt", "missing/deeper/x.py", "src/m.py/not-a-folder", "out", "out/x",
    "src/back", "src/../notes.txt", "../outside/x", "../real/src/m.py", "src//m.py/",
])
@pytest.mark.parametrize("through", ["the root's link", "the resolved root"])
def test_a_path_below_a_kept_root_resolves_as_its_links_do(tmp_path, switches, below, through):
    link, real = _tree(tmp_path)
    switches["generation"](str(link))  # nothing kept from another test
    assert resolved_root(str(link)) == str(real)
    base = link if through == "the root's link" else real
    path = f"{base}/{below}" if below else str(base)
    assert resolve_path(path) == os.path.realpath(os.path.abspath(path))


def test_below_a_kept_root_the_root_stands_as_resolved_until_a_switch(tmp_path, switches):
    link, real = _tree(tmp_path)
    other = tmp_path / "other"
    (other / "src").mkdir(parents=True)
    switches["generation"](str(link))
    resolved_root(str(link))
    link.unlink()
    link.symlink_to(other)
    assert resolve_path(f"{link}/src/m.py") == f"{real}/src/m.py"  # with the project's root as kept
    switches["generation"](str(link))
    assert resolve_path(f"{link}/src/m.py") == f"{other}/src/m.py"
