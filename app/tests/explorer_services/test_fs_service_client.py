import os

import pytest

from app.libs.pipe_protocol import PipeError
from app.apps.code_zov.explorer.services import file_ops, fs_service_client as client


def mutation(**fields):
    return {"dto": "FsMutationResult", "version": 1, "ok": True, **fields}


@pytest.mark.parametrize("operation, args, method, fields", [
    ("create_directory", ("src", "d"), "fs.createDirectory", {"parentRel": "src", "name": "d"}),
    ("create_file", ("src", "f"), "fs.createFile", {"parentRel": "src", "name": "f"}),
    ("rename_entry", ("a", "b"), "fs.rename", {"path": "a", "newName": "b"}),
    ("delete_entry", ("a",), "fs.delete", {"path": "a", "recursive": True}),
    ("copy_entry", ("a", "dst"), "fs.copy", {"path": "a", "destination": "dst"}),
    ("move_entry", ("a", "dst"), "fs.move", {"path": "a", "destination": "dst"}),
    ("copy_entry_inbound", ("/o/a", "dst"), "fs.copy",
     {"source": "/o/a", "destination": "dst", "allowSourceOutsideRoot": True}),
    ("move_entry_inbound", ("/o/a", "dst"), "fs.move",
     {"source": "/o/a", "destination": "dst", "allowSourceOutsideRoot": True}),
])
def test_mutation_requests(project, fs_peer, calls, operation, args, method, fields):
    getattr(file_ops, operation)(*args)
    [(sent, params, options)] = calls.calls
    assert sent == method
    assert list(params) == ["root", *fields]
    assert params == {"root": str(project), **fields}
    assert options == {"target_nid": 2100, "target_name": "service.fs", "workspace_root": str(project),
                       "origin_name": "code_zov.explorer.fs"}
    envelope = fs_peer.transport.envelopes[0]
    assert (envelope.target_nid, envelope.origin_name) == (2100, "code_zov.explorer.fs")


@pytest.mark.parametrize("operation, args, reply, expected", [
    ("create_directory", ("", "d"), mutation(changedPaths=["", "d", ""]), {"rel": "d", "name": "d"}),
    ("create_file", ("", "f"), mutation(changedPaths=["e", "f"]), {"rel": "f", "name": "f"}),
    ("rename_entry", ("a", "b"), mutation(changedPaths=[]), {"old_rel": "a", "new_rel": "a", "new_name": "b"}),
    ("rename_entry", ("a", "b"), mutation(changedPaths=["b"]), {"old_rel": "a", "new_rel": "b", "new_name": "b"}),
    ("delete_entry", ("a",), mutation(changedPaths=[]), {"rel": "a", "deleted": True}),
    ("copy_entry", ("a", "d"), mutation(root="/r", changedPaths=["d/a"]), {"source_rel": "a", "dest_path": "/r/d/a"}),
    ("copy_entry", ("a", "d"), mutation(changedPaths=["d/a"], absolutePaths=["/x/d/a"]),
     {"source_rel": "a", "dest_path": "/x/d/a"}),
    ("move_entry", ("a", "d"), mutation(absolutePaths=["/x/d/a"]), {"old_rel": "a", "new_path": "/x/d/a", "new_rel": None}),
    ("copy_entry_inbound", ("/o/a", "d"), mutation(changedPaths=["d/a"]), {"source_path": "/o/a", "dest_rel": "d/a"}),
])
def test_mutation_results(project, fs_peer, operation, args, reply, expected):
    fs_peer.answers["fs." + {"create_directory": "createDirectory", "create_file": "createFile",
                                        "rename_entry": "rename", "delete_entry": "delete", "copy_entry": "copy",
                                        "move_entry": "move", "copy_entry_inbound": "copy"}[operation]] = reply
    result = getattr(file_ops, operation)(*args)
    assert result == expected and list(result) == list(expected)


def test_absolute_path_falls_back_to_the_project_root(project, fs_peer):
    fs_peer.answers["fs.copy"] = mutation(changedPaths=["d/a"])
    assert file_ops.copy_entry("a", "d")["dest_path"] == str(project / "d/a")


@pytest.mark.parametrize("reply, error, text", [
    ("nope", RuntimeError, "Pipe RPC returned invalid fs.copy data"),
    ({"ok": True}, RuntimeError, "Pipe RPC returned unexpected fs.copy DTO"),
    ({"dto": None, "ok": True}, RuntimeError, "Pipe RPC returned unexpected fs.copy DTO"),
    ({"dto": "FsDirectoryListing", "ok": True}, RuntimeError, "Pipe RPC returned unexpected fs.copy DTO"),
    ({"dto": 3, "ok": True}, TypeError, None),
    (mutation(ok=None, changedPaths=["a"]), RuntimeError, "Pipe RPC fs.copy did not complete"),
    (mutation(ok=False, changedPaths=["a"]), RuntimeError, "Pipe RPC fs.copy did not complete"),
    ({"dto": "FsMutationResult", "changedPaths": ["a"]}, RuntimeError, "Pipe RPC fs.copy did not complete"),
    (mutation(ok=1), TypeError, None),
    (mutation(), RuntimeError, "Pipe RPC returned mutation without changedPaths"),
    (mutation(changedPaths="a"), TypeError, None),
    (mutation(changedPaths=[1]), TypeError, None),
    (mutation(root=5, changedPaths=["a"]), TypeError, None),
])
def test_mutation_reply_checks(project, fs_peer, reply, error, text):
    fs_peer.answers["fs.copy"] = reply
    with pytest.raises(error) as raised:
        file_ops.copy_entry("a", "d")
    if text is not None:
        assert str(raised.value) == text


def test_pipe_error_passes_through(project, fs_peer):
    fs_peer.answers["fs.delete"] = PipeError("fs_error", "No such file", False)
    with pytest.raises(Exception, match="No such file"):
        file_ops.delete_entry("a")


def listing(params):
    return {"dto": "FsDirectoryListing", "version": 1, "root": params["root"], "path": params["path"], "entries": []}


def test_listing_request_paths(project, tmp_path, fs_peer, calls, monkeypatch):
    fs_peer.answers["fs.listDirectory"] = listing
    (project / "b").mkdir()
    outside = tmp_path / "out" / ".." / "elsewhere" / "./x"
    for rel, sent in [("", "."), (".", "."), ("a/../b", str(project / "b")), (str(outside), os.path.normpath(outside)),
                      ("../up", str(project.parent / "up"))]:
        assert client.list_directory(rel)["path"] == sent
    method, params, options = calls.calls[0]
    assert (method, list(params), params["hidden"]) == ("fs.listDirectory", ["root", "path", "hidden"], True)
    assert options == {"target_nid": 2100, "target_name": "service.fs", "workspace_root": str(project)}


def test_listing_under_a_linked_root_sends_the_real_location(project, tmp_path, fs_peer, calls, monkeypatch):
    from app.apps.code_zov.explorer import project_root_state
    (project / "src").mkdir()
    link = tmp_path / "link"
    link.symlink_to(project)
    monkeypatch.setattr(project_root_state, "_project_root", link)
    fs_peer.answers["fs.listDirectory"] = listing
    client.list_directory("src")
    assert calls.calls[0][1] == {"root": str(link), "path": str(project / "src"), "hidden": True}


def test_list_directories(project, fs_peer, calls):
    fs_peer.answers["fs.listDirectories"] = lambda params: {"dto": "FsDirectoryListings", "root": params["root"],
                                                           "listings": [], "failedPaths": ["a"]}
    assert client.list_directories(["", "a"], root="", project_generation=0)["failedPaths"] == ["a"]
    client.list_directories([], root="/else")
    assert calls.calls[0][1] == {"root": str(project), "paths": [".", str(project / "a")], "hidden": True,
                                 "projectGeneration": 0}
    assert calls.calls[1][1] == {"root": "/else", "paths": [], "hidden": True}
    with pytest.raises(TypeError):
        client.list_directories(["a", 3])
    assert len(calls.calls) == 2


@pytest.mark.parametrize("call, reply, text", [
    (lambda: client.list_directory("."), [], "Pipe RPC returned invalid fs.listDirectory data"),
    (lambda: client.list_directory("."), {"dto": None}, "Pipe RPC returned unexpected listing DTO"),
    (lambda: client.list_directories(["."]), {"dto": "FsDirectoryListing"},
     "Pipe RPC returned unexpected directory listings DTO"),
    (lambda: client.list_directories(["."]), 7, "Pipe RPC returned invalid fs.listDirectories data"),
])
def test_listing_reply_checks(project, fs_peer, call, reply, text):
    fs_peer.answers["fs.listDirectory"] = fs_peer.answers["fs.listDirectories"] = lambda params: reply
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == text


def test_create_project_expands_home(project, fs_peer, calls):
    fs_peer.answers["fs.createDirectory"] = lambda params: mutation(root=params["root"], changedPaths=["new"])
    result = file_ops.create_project("~/work", "new")
    home = os.path.expanduser("~")
    assert calls.calls[0][1] == {"root": home + "/work", "parentRel": ".", "name": "new"}
    assert calls.calls[0][2]["workspace_root"] == home + "/work"
    assert result == {"path": home + "/work/new"}


def test_batch_goes_on_after_a_failed_item(project, fs_peer, calls):
    fs_peer.answers["fs.delete"] = lambda params: (mutation(changedPaths=[]) if params["path"] != "b"
                                                   else mutation(ok=False))
    result = file_ops.batch_delete(["a", "b", "c"])
    assert result == {"results": [
        {"rel": "a", "ok": True, "result": {"rel": "a", "deleted": True}},
        {"rel": "b", "ok": False, "error": "Pipe RPC fs.delete did not complete"},
        {"rel": "c", "ok": True, "result": {"rel": "c", "deleted": True}}]}
    assert file_ops.batch_copy([], "d") == {"results": []}
    assert [params["path"] for _, params, _ in calls.calls] == ["a", "b", "c"]


def test_batch_stops_at_a_non_text_item(project, fs_peer, calls):
    with pytest.raises(TypeError):
        file_ops.batch_move(["a", 3, "c"], "d")
    assert [params["path"] for _, params, _ in calls.calls] == ["a"]
