import pytest

from app.apps.code_zov import stores
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.worker_services import git_service


class HeadBase:
    def get_diff_base(self, project_path):
        return "HEAD"


@pytest.fixture(autouse=True)
def isolated(monkeypatch):
    monkeypatch.setattr(stores, "get_history_store", lambda: HeadBase())
    monkeypatch.setattr(file_ops, "_get_draft_index_snapshot", lambda root: ({"d/f.txt", "z"}, {"d", "f.txt"}))
    git_service.mark_status_cache_dirty()


def convert(root, entries, path=None):
    return file_ops.explorer_listing_from_fs_directory_listing(
        {"dto": "FsDirectoryListing", "root": str(root), "path": str(path or root), "entries": entries})


def child(name, **fields):
    return {"name": name, "relativePath": name, **fields}


def test_entry_fields(project):
    [entry] = convert(project, [child("a.txt", type="file", mode=0o100755, mtime=1700, size=12, isSymlink=True)])["entries"]
    assert entry == {"name": "a.txt", "rel": "a.txt", "kind": "file", "mtime": 1700, "size": 12, "mode": "0o755",
                     "ext": "txt", "gitStatus": "clean", "gitFlags": [], "actualGitStatus": "clean",
                     "actualGitFlags": [], "isExecutable": True, "isSymlink": True, "hasDraft": False}
    assert list(entry) == list(file_ops.ExplorerEntry.__annotations__)


@pytest.mark.parametrize("fields, kind", [
    ({"type": "directory", "kind": "file"}, "dir"), ({"type": "", "kind": "directory"}, "dir"),
    ({"kind": "directory"}, "dir"), ({"type": "symlink"}, "file"), ({"type": "Directory"}, "file"), ({}, "file"),
])
def test_kinds(project, fields, kind):
    assert convert(project, [child("x.d", **fields)])["entries"][0]["kind"] == kind


@pytest.mark.parametrize("name, ext", [
    ("a.txt", "txt"), ("archive.tar.gz", "gz"), ("x.TXT", "TXT"), (".a.b", "b"), (".bashrc", ""), ("Makefile", ""),
    ("end.", ""),
])
def test_extensions(project, name, ext):
    assert convert(project, [child(name)])["entries"][0]["ext"] == ext
    assert convert(project, [child(name, type="directory")])["entries"][0]["ext"] == ""


@pytest.mark.parametrize("fields, mode, executable, mtime, size", [
    ({"mode": 0o100755}, "0o755", True, 0, 0), ({"mode": 0o644}, "0o644", False, 0, 0),
    ({"mode": 0o4755}, "0o4755", True, 0, 0), ({}, "0o0", False, 0, 0),
    ({"mtime": 1700, "mtimeMs": 5}, "0o0", False, 1700, 0), ({"mtime": 0, "mtimeMs": 9000}, "0o0", False, 0, 0),
    ({"mtimeMs": 1999, "size": 4}, "0o0", False, 1, 4),
])
def test_modes_and_times(project, fields, mode, executable, mtime, size):
    entry = convert(project, [child("f", **fields)])["entries"][0]
    assert (entry["mode"], entry["isExecutable"], entry["mtime"], entry["size"]) == (mode, executable, mtime, size)


@pytest.mark.parametrize("raw, bits", [(0o100755, 0o755), ("0755", 0o755), ("0o755", 0o755), ("755", 755 & 0o7777),
                                       ("x", 0), (None, 0), (1.5, 0)])
def test_mode_bits(raw, bits):
    assert file_ops._mode_bits(raw) == bits


@pytest.mark.parametrize("names, order", [
    ([("b", "file"), ("A", "file"), ("a", "file"), ("z", "directory")], ["z", "A", "a", "b"]),
    ([("a", "file"), ("A", "file"), ("b", "file"), ("z", "directory")], ["z", "a", "A", "b"]),
    ([("Énorme", "file"), ("éa", "file"), ("ÉZ", "file"), ("e", "file")], None),
])
def test_case_blind_sort(project, names, order):
    entries = convert(project, [child(name, type=kind) for name, kind in names])["entries"]
    expected = order or [name for name, _ in sorted(names, key=lambda item: item[0].lower())]
    assert [entry["name"] for entry in entries] == expected


def test_cwd_and_outside(project, tmp_path):
    (project / "src" / "app").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (project / "in").symlink_to(project / "src")
    (project / "out").symlink_to(tmp_path / "outside")
    assert convert(project, [])["cwd"] == "."
    assert convert(project, [], project / "src" / "app")["cwd"] == "src/app"
    assert convert(project, [], project / "in")["cwd"] == "src"
    for outside in (tmp_path / "outside", project / "out", project / ".." / "x"):
        with pytest.raises(ValueError, match="^dir outside project root$"):
            convert(project, [], outside)
    assert file_ops.explorer_listing_from_fs_directory_listing({"entries": None}) == {"cwd": ".", "entries": []}


def test_children_without_a_usable_path_are_left_out(project):
    entries = convert(project, [{"name": "gone", "relativePath": "", "path": "/elsewhere/gone"}, {"name": "none"},
                                {"relativePath": "", "path": str(project / "sub" / "kept")}])["entries"]
    assert [(entry["name"], entry["rel"]) for entry in entries] == [("kept", "sub/kept")]


@pytest.mark.parametrize("entries", [[{"relativePath": 3}], [{"relativePath": "a", "mode": "644"}],
                                     [{"relativePath": "a", "isSymlink": 1}], "x"])
def test_wrong_types_fail(project, entries):
    with pytest.raises(TypeError):
        convert(project, entries)


def test_drafts_and_git_from_the_caches(project, transport):
    from app.tests.git_client.support import GitPeer, snapshot_reply
    peer = GitPeer(transport, lambda method, params: snapshot_reply(
        params["root"], staged=["d/f.txt"], unstaged=["d/f.txt"], statuses={"d/f.txt": "modified", "n": "untracked"}))
    try:
        git_service.get_statuses_for_root(project)
    finally:
        peer.stop()
    listing = convert(project, [child("f.txt"), child("z", type="directory"), child("d", type="directory"),
                                child("n"), {"name": "f.txt", "relativePath": "d/f.txt"}])
    by_rel = {entry["rel"]: entry for entry in listing["entries"]}
    assert [by_rel[rel]["hasDraft"] for rel in ("f.txt", "z", "d", "d/f.txt")] == [False, False, True, True]
    assert by_rel["d/f.txt"]["gitStatus"] == "modified" and by_rel["d/f.txt"]["actualGitStatus"] == "staged_modified"
    assert by_rel["d"]["actualGitFlags"] == ["modified", "staged"] and by_rel["n"]["gitFlags"] == ["untracked"]
    git_service.mark_status_cache_dirty(project)
    again = {entry["rel"]: entry for entry in convert(project, [child("n")])["entries"]}
    assert (again["n"]["actualGitStatus"], again["n"]["actualGitFlags"]) == ("clean", [])


@pytest.mark.usefixtures("traces")
def test_list_dir_reports_only_slow_listings(project, fs_peer, capsys, monkeypatch):
    fs_peer.answers["fs.listDirectory"] = lambda params: {"dto": "FsDirectoryListing", "root": params["root"],
                                                          "path": params["path"], "entries": [child("a")]}
    assert file_ops.list_dir()["entries"][0]["rel"] == "a"
    assert capsys.readouterr().out == ""
    ticks = iter([0.0, 0.0734])
    monkeypatch.setattr(file_ops.time, "perf_counter", lambda: next(ticks))
    file_ops.list_dir(".")
    assert capsys.readouterr().out == "[list_dir] .: total=73.4ms, entries=1\n"


@pytest.mark.parametrize("raw, expected", [("src/../a.txt", "a.txt"), (".", "."), ("../x", ValueError),
                                           ("/p/app2/x", ValueError), ("", ValueError), ("/p/app/b", "b")])
def test_normalize_rel_path(raw, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            file_ops._normalize_rel_path("/p/app", raw)
    else:
        assert file_ops._normalize_rel_path("/p/app", raw) == expected
