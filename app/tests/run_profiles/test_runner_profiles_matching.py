"""Which profiles own a file: the include patterns, folders that come and go, links out of the
project, and the single-match, by-id and candidate lookups."""

import json
import os

import pytest

from app.apps.code_zov import runner_profiles as rp


def save(root, *profiles):
    rp.save_run_profiles_config(root, json.dumps(list(profiles)))


def owner(profile_id, *include):
    return {"profileId": profile_id, "include": list(include), "exec": "x"}


@pytest.mark.parametrize("pattern, rel_path, owns", [
    ("src/**", "src/a/b.js", True), ("src/**", "src", False), ("*.html", "index.html", True),
    ("*.html", "docs/a.html", True), ("index.html", "Index.HTML", False), ("./index.html", "index.html", True),
    ("/index.html", "index.html", True), (" index.html ", "index.html", True), ("./", "", False),
    ("src/", "src", True), ("src/", "src/x/y", True), ("src/", "srcx", False), ("*", ".", True),
    ("[!]a]", "b", True), ("[!]a]", "]", False), ("[!]a]", "a", False), ("[z-a]", "z", False), ("[!z-a]", "q", True),
    ("[a-]", "-", True), ("[a-]", "a", True), ("[a-]", "b", False), ("[", "[", True), ("a[", "a[", True),
    ("[^]", "^", True), ("a]", "a]", True), ("a?b", "a/b", True), ("a\\b", "a/b", True),
])
def test_patterns(tmp_path, pattern, rel_path, owns):
    save(tmp_path, owner("p", pattern))
    assert rp.run_profile_matches_path(rp.load_run_profiles(tmp_path)[0], rel_path, project_root=tmp_path) is owns


def test_plain_pattern_owns_a_folder_only_while_it_exists(tmp_path):
    save(tmp_path, owner("p", "src"), owner("q", "lib]"))
    p, q = rp.load_run_profiles(tmp_path)
    assert not rp.run_profile_matches_path(p, "src/a.py", project_root=tmp_path)
    (tmp_path / "src").mkdir()
    (tmp_path / "lib]").mkdir()
    assert rp.run_profile_matches_path(p, "src/a.py", project_root=tmp_path)
    assert rp.run_profile_matches_path(p, "src", project_root=tmp_path)
    assert not rp.run_profile_matches_path(q, "lib]/a.py", project_root=tmp_path)
    (tmp_path / "src").rmdir()
    assert not rp.run_profile_matches_path(p, "src/a.py", project_root=tmp_path)


def test_single_match_conflict_and_by_id(tmp_path):
    save(tmp_path, owner("b", "*.py"), owner("a", "main.py"), {"profileId": "none", "include": " ", "exec": "x"})
    main = tmp_path / "main.py"
    with pytest.raises(rp.RunProfileConflictError) as raised:
        rp.match_run_profile(tmp_path, main)
    assert str(raised.value) == "Run profile conflict for main.py: b, a"
    assert (raised.value.relative_path, raised.value.profile_ids) == ("main.py", ["b", "a"])
    assert [m.profile.profile_id for m in rp.list_run_profile_candidates(tmp_path, main)] == ["b", "a"]
    assert rp.resolve_run_profile_by_id(tmp_path, main, " none ").profile.include == ()
    with pytest.raises(ValueError, match="^Run profile 'gone' no longer exists$"):
        rp.resolve_run_profile_by_id(tmp_path, main, " gone ")
    with pytest.raises(ValueError, match="^Run profile id is required$"):
        rp.resolve_run_profile_by_id("/elsewhere", "/outside", " ")
    only = rp.match_run_profile(tmp_path, tmp_path / "x.py")
    assert (only.profile.profile_id, only.relative_path, only.project_root) == ("b", "x.py", tmp_path.resolve())
    assert rp.match_run_profile(tmp_path, tmp_path / "x.js") is None
    root_match = rp.list_run_profile_candidates(tmp_path, tmp_path, include_all=True)[0]
    assert root_match.relative_path == "."


def test_outside_files_and_links_out(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "out").symlink_to(tmp_path)
    for active in (tmp_path / "x.py", project / "out" / "x.py", project / ".." / "x.py"):
        with pytest.raises(ValueError, match="^Active file is outside the project$"):
            rp.match_run_profile(project, active)


def test_relative_active_file_against_the_working_directory(tmp_path, monkeypatch):
    save(tmp_path, owner("p", "sub/a.py"))
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    assert rp.match_run_profile(tmp_path, "a.py").relative_path == "sub/a.py"
    monkeypatch.chdir(tmp_path.parent)
    with pytest.raises(ValueError, match="outside"):
        rp.match_run_profile(tmp_path, "a.py")


def test_preloaded_profiles_are_not_read_again(tmp_path):
    save(tmp_path, owner("p", "*.py"))
    profiles = rp.load_run_profiles(tmp_path)
    os.unlink(rp.run_profiles_config_path(tmp_path))
    assert len(rp.list_run_profile_candidates(tmp_path, tmp_path / "a.py", profiles=profiles)) == 1
