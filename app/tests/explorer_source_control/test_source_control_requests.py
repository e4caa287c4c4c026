"""The explorer's source-control requests before they reach git: each method is in the request table,
bad parameters are refused with the dispatcher's "invalid params" sentence before anything is sent, and a
file's text on disk is read only inside the project."""

import asyncio
import hashlib
import os

import pytest

from app.apps.code_zov.explorer.handlers import source_control
from app.apps.code_zov.explorer.requests import EXPLORER_REQUESTS
from app.apps.code_zov.explorer.transport.rpc_contract import dispatcher_message_type_from_rpc_method

METHODS = {
    "explorer.git.status": source_control.status, "explorer.git.stage": source_control.stage,
    "explorer.git.unstage": source_control.unstage, "explorer.git.stageAll": source_control.stage_all,
    "explorer.git.unstageAll": source_control.unstage_all, "explorer.git.commit": source_control.commit,
    "explorer.git.restorePreview": source_control.restore_preview,
    "explorer.git.applyRestore": source_control.apply_restore, "explorer.git.fetch": source_control.fetch,
    "explorer.git.remotes": source_control.remotes, "explorer.git.fileHistory": source_control.file_history,
    "explorer.git.fileText": source_control.file_text, "explorer.git.comparison": source_control.comparison,
    "explorer.file.diskText": source_control.disk_text,
}


def test_every_source_control_method_reaches_its_handler():
    for method, handler in METHODS.items():
        assert EXPLORER_REQUESTS[dispatcher_message_type_from_rpc_method(method)].handler is handler, method


PREVIEW = {"path": "a.txt", "commit": "HEAD", "state": "modified", "staged": False, "delete": False}


@pytest.mark.parametrize("handler, params, message", [
    (source_control.stage, {"paths": ["../outside.txt"]}, "paths holds a path outside the project"),
    (source_control.unstage, {"paths": ["/etc/passwd"]}, "paths holds a path outside the project"),
    (source_control.stage, {"paths": "a.txt"}, "paths"),
    (source_control.commit, {"message": " \n\t"}, "message must hold more than white space"),
    (source_control.commit, {}, "message"),
    (source_control.restore_preview, {"path": "a/../../b"}, "outside the project"),
    (source_control.apply_restore, {"preview": "a.txt"}, "preview must be the object restorePreview answered"),
    (source_control.apply_restore, {"preview": {**PREVIEW, "staged": "no"}}, "staged must be true or false"),
    (source_control.apply_restore, {"preview": {**PREVIEW, "path": "../a.txt"}}, "outside the project"),
    (source_control.file_history, {"path": "a.txt", "limit": 0}, "limit must be an integer from 1 to 499"),
    (source_control.file_history, {"path": "a.txt", "limit": 500}, "limit must be an integer from 1 to 499"),
    (source_control.file_history, {"path": "a.txt", "limit": True}, "limit must be an integer"),
    (source_control.file_text, {"path": "a.txt", "ref": "--output=/tmp/x"}, "ref must be a commit, branch or tag"),
    (source_control.file_text, {"path": "a.txt", "ref": "main extra"}, "ref must be a commit, branch or tag"),
    (source_control.file_text, {"path": "a.txt", "ref": "x" * 257}, "ref must be a commit, branch or tag"),
    (source_control.file_text, {"path": "a.txt", "staged": 1}, "staged must be true or false"),
    (source_control.fetch, {"remote": ""}, "remote must be a non-empty string"),
])
def test_bad_parameters_are_refused_before_git_is_asked(handler, params, message):
    # No context: a refusal must come before the handler needs the project or the git service.
    with pytest.raises(ValueError, match="^invalid params: ") as refused:
        asyncio.run(handler(None, params))
    assert message in str(refused.value)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.txt").write_text("on disk\n")
    (tmp_path / "secret.txt").write_text("outside\n")
    os.symlink(tmp_path / "secret.txt", root / "link.txt")
    os.symlink(root / "src" / "a.txt", root / "inner.txt")
    return root


@pytest.mark.parametrize("path", ["src/a.txt", "inner.txt", "src/../src/a.txt", "{root}/src/a.txt"])
def test_a_file_of_the_project_is_read_from_disk(project, path):
    answer = source_control._disk_text(project, path.format(root=project))
    assert (answer["exists"], answer["content"], answer["path"]) == (True, "on disk\n", str(project / "src" / "a.txt"))


@pytest.mark.parametrize("data, exact", [(b"on disk\n", True), ("caf\u00e9\n".encode("latin-1"), False),
                                         (bytes(range(256)), False)])
def test_the_disk_text_says_whether_it_is_the_files_bytes_and_hashes_the_bytes(project, data, exact):
    (project / "f.dat").write_bytes(data)
    answer = source_control._disk_text(project, "f.dat")
    assert answer["content"] == data.decode("utf-8", errors="replace")
    assert (answer["decoded_exactly"], answer["sha256"]) == (exact, hashlib.sha256(data).hexdigest())


@pytest.mark.parametrize("path, message", [
    ("../secret.txt", "lies outside the project"), ("link.txt", "lies outside the project"),
    ("/etc/hostname", "lies outside the project"), ("src", "is not a file"), ("a\0b", "must not hold NUL"),
])
def test_nothing_outside_the_project_or_beside_a_file_is_read(project, path, message):
    with pytest.raises(ValueError, match=message):
        source_control._disk_text(project, path)


def test_a_missing_file_is_said_to_be_gone_and_a_large_one_is_refused(project):
    assert source_control._disk_text(project, "gone.txt")["exists"] is False
    (project / "big.txt").write_bytes(b"x" * (source_control.MAX_COMPARED_BYTES + 1))
    with pytest.raises(ValueError, match="files up to 1048576 bytes are compared"):
        source_control._disk_text(project, "big.txt")
