import pytest

from app.apps.code_zov.explorer.services import file_ops


def deco(status, *flags):
    return {"gitStatus": status, "gitFlags": list(flags)}


@pytest.mark.parametrize("status, flags", [
    ("clean", []), ("modified", ["modified"]), ("staged", ["modified", "staged"]),
    ("staged_modified", ["modified", "staged"]), ("added", ["modified", "staged"]), ("deleted", ["modified"]),
    ("renamed", ["modified"]), ("conflict", ["modified", "conflict"]), ("untracked", ["untracked"]),
    ("ignored", []), ("weird", []),
])
def test_flags_of_a_status(status, flags):
    assert file_ops._ordered_git_flags(file_ops._git_flags_for_status(status)) == flags


@pytest.mark.parametrize("status_map, expected", [
    ({}, {}),
    ({"a.txt": "modified"}, {"a.txt": deco("modified", "modified"), ".": deco("modified", "modified")}),
    ({"src/app/main.py": "staged"}, {"src/app/main.py": deco("staged", "staged"),
                                     "src": deco("modified", "modified", "staged"),
                                     "src/app": deco("modified", "modified", "staged"),
                                     ".": deco("modified", "modified", "staged")}),
    ({"build/out.o": "ignored"}, {"build/out.o": deco("ignored", "ignored"), "build": deco("clean"), ".": deco("clean")}),
    ({"docs/": "untracked"}, {"docs": deco("untracked", "untracked"), ".": deco("untracked", "untracked")}),
    ({"docs": "untracked", "docs/a.md": "modified"}, {"docs": deco("modified", "modified"),
                                                      "docs/a.md": deco("modified", "modified"),
                                                      ".": deco("modified", "modified", "untracked")}),
    ({"": "modified", "//": "modified", "x": "", "y": "clean"}, {}),
])
def test_tree_decorations(status_map, expected):
    result = file_ops.build_git_tree_decorations(status_map)
    assert result == expected
    assert list(result) == list(expected)


@pytest.mark.parametrize("rel, kind, status_map, status, flags", [
    ("src", "dir", {"src/a.py": "staged", "src/new.txt": "untracked"}, "modified", ["modified", "untracked", "staged"]),
    ("src", "dir", {"src2/a.py": "modified"}, "clean", []),
    ("src", "dir", {"src": "untracked", "src/x": "conflict"}, "modified", ["modified", "untracked", "conflict"]),
    ("src", "dir", {"src/x": "untracked"}, "untracked", ["untracked"]),
    ("src", "dir", {"src": "deleted"}, "modified", ["modified"]),
    ("a", "file", {}, "clean", []),
    ("a", "file", {"a": "ignored"}, "ignored", ["ignored"]),
    ("a", "file", {"a": "staged_modified"}, "staged_modified", ["staged_modified"]),
    ("", "dir", {"a": "modified"}, "clean", []),
])
def test_entry_status_and_flags(rel, kind, status_map, status, flags):
    assert file_ops._derive_git_status(rel, kind, status_map) == status
    assert file_ops._derive_git_flags(rel, kind, status_map) == flags


@pytest.mark.parametrize("statuses, expected", [
    (["untracked", "deleted", "modified"], "deleted"), ([], "clean"), (["odd"], "clean"),
    (["renamed", "conflict"], "conflict"), (["ignored", "untracked"], "untracked"),
])
def test_highest_priority(statuses, expected):
    assert file_ops._select_highest_priority(statuses) == expected


@pytest.mark.parametrize("status_map", [
    {"src/a.py": "staged", "src/new.txt": "untracked", "src2/x": "modified", "src": "untracked"},
    {"/abs": "conflict", "docs/": "untracked", "a//b": "deleted", "a/b/c/d": "ignored", "": "modified"},
    {"x": "clean", "x/y": "renamed", "x/y/z": "added", "odd/": "weird"},
])
def test_the_folder_index_gives_the_scans_results(status_map):
    index = file_ops._status_index(status_map)
    for rel in ["", "src", "src/", "src2", "docs", "docs/", "a", "a/", "a/b", "a/b/c", "x", "x/y", "odd", "none",
                "/abs", "/"]:
        assert file_ops._derive_git_status(rel, "dir", status_map, index) == file_ops._derive_git_status(
            rel, "dir", status_map)
        assert file_ops._derive_git_flags(rel, "dir", status_map, index) == file_ops._derive_git_flags(
            rel, "dir", status_map)
