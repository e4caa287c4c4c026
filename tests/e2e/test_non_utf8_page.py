"""Files whose bytes are not UTF-8 text, in the code app's editor in Chromium
(tests/e2e/browser/non_utf8_page.mjs) against the real server and worker on a temporary git project:
their tabs are read-only and say why, and their bytes stay as they were after every way of saving
(Ctrl+S, Overwrite in the conflict bar, Review's Save All, Play and its "Save and Run"), also when a
window ignores that they are no text and sends the worker their text."""

import hashlib
import json

import pytest

from apps_support import Api
# The fixtures are used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import drive, git_project

pytestmark = requires_worker

BINARY = bytes(range(256)) * 8
LATIN = "caf\u00e9 cr\u00e8me\n".encode("latin-1")
CAFE = "# -*- coding: latin-1 -*-\nprint('caf\u00e9')\n".encode("latin-1")
FILES = {"bin.dat": BINARY, "latin.txt": LATIN, "notes.txt": "one\ntwo\n", "cafe.py": CAFE, "kept.py": CAFE,
         ".code_zov/run_profiles.json": json.dumps({"version": 1, "profiles": [
             {"profileId": name, "runner": "custom", "include": [f"{name}.py"],
              "exec": f"/usr/bin/python3 {name}.py"} for name in ("cafe", "kept")]})}
# A window that is not the page's: it takes the files' bytes for text.
OTHER = "client_nonutf8other000000000001"


def refusal(name):
    return f"{name} is not UTF-8 text; writing the text shown would change its bytes"


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def project(workdir, code_server, server_env):
    root = git_project(workdir / "repo", FILES)
    make_active_project(server_env, root)
    start_code_app(Api(code_server))
    return root


def other_window_draft(server, project, rel, data, added):
    """A draft of `rel` kept by the worker, made by a window that edited the file's bytes as text."""
    client = EditorClient(server.url, OTHER)
    try:
        client.request("editor.mirror.publish", {"path": str(project / rel), "base_sha256": sha(data),
                                                 "content": data.decode("utf-8", errors="replace") + added})
    finally:
        client.close()


def test_a_file_that_is_not_utf8_text_is_read_only_and_neither_ctrl_s_nor_reviews_save_writes_it(code_server, project):
    seen = drive("non_utf8_page", code_server, project, "read_only",
                 asks={"draft": lambda: other_window_draft(code_server, project, "bin.dat", BINARY, "typed\n")})
    assert seen["note"] == f"Read-only: {refusal('bin.dat')}." and seen["readOnly"] is True
    assert (seen["saveBar"], seen["typedIn"]) == (f"Not saved: {refusal('bin.dat')}.", False)
    # What did not decode shows as the replacement character, and the tab says why.
    assert seen["latinText"] == "caf\ufffd cr\ufffdme\n"
    assert (seen["latinNote"], seen["latinReadOnly"]) == (f"Read-only: {refusal('latin.txt')}.", True)
    assert (seen["notesReadOnly"], seen["notesNote"]) == (False, "")
    assert seen["reviewRefusal"] == f"Not saved: {refusal('bin.dat')}"
    assert "Not saved, its draft kept: bin.dat." in seen["reviewMessage"]
    assert (project / "bin.dat").read_bytes() == BINARY and (project / "latin.txt").read_bytes() == LATIN


def test_overwrite_in_the_conflict_bar_does_not_write_text_over_bytes_that_are_not_utf8(code_server, project):
    seen = drive("non_utf8_page", code_server, project, "overwrite",
                 asks={"latin bytes": lambda: (project / "notes.txt").write_bytes(LATIN)})
    assert seen["conflict"] == "notes.txt changed on disk since this text was edited from it."
    assert seen["overwriteBar"] == f"error: Not saved: {refusal('notes.txt')}."
    assert (seen["note"], seen["readOnly"]) == (f"Read-only: {refusal('notes.txt')}.", True)
    assert (project / "notes.txt").read_bytes() == LATIN


def test_play_runs_such_a_file_as_it_is_and_save_and_run_does_not_write_its_draft(code_server, project):
    other_window_draft(code_server, project, "kept.py", CAFE, "print('more')\n")
    seen = drive("non_utf8_page", code_server, project, "play")
    assert seen["ranStatus"] == "Exited with status 0" and "caf\u00e9" in seen["ranOutput"]
    assert seen["keptNote"] == f"Read-only: {refusal('kept.py')}."
    assert refusal("kept.py") in seen["refused"]
    assert (project / "cafe.py").read_bytes() == CAFE and (project / "kept.py").read_bytes() == CAFE


@pytest.mark.parametrize("params", [{}, {"force": True}], ids=["against its base", "overwrite"])
def test_the_worker_refuses_a_save_of_such_a_files_text_from_a_window_that_ignored_it(code_server, project, params):
    client = EditorClient(code_server.url, OTHER)
    try:
        opened = client.request("editor.open", {"path": str(project / "bin.dat")})["result"]
        assert opened["decoded_exactly"] is False and opened["base_sha256"] == sha(BINARY)
        answer = client.request("editor.save", {"path": str(project / "bin.dat"), "content": opened["content"],
                                                "base_sha256": opened["base_sha256"], **params})["result"]
    finally:
        client.close()
    assert answer == {"ok": False, "error": refusal("bin.dat")}
    assert (project / "bin.dat").read_bytes() == BINARY


def test_such_a_files_text_as_shown_is_no_draft_of_it(code_server, project):
    path = str(project / "latin.txt")
    client = EditorClient(code_server.url, OTHER)
    try:
        opened = client.request("editor.open", {"path": path})["result"]
        base = opened["base_sha256"]
        edited = opened["content"] + "more\n"
        drafts = []
        # An edit, then the text shown again (a Reload from disk mirrors it): the draft goes.
        for content in (edited, opened["content"]):
            client.request("editor.mirror.publish", {"path": path, "content": content, "base_sha256": base})
            drafts.append(client.request("editor.open", {"path": path})["result"]["has_draft"])
    finally:
        client.close()
    assert drafts == [True, False]
    assert (project / "latin.txt").read_bytes() == LATIN
