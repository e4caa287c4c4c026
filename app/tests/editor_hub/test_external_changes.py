"""Files changed outside the editor, over a real project, real sidecars and the app's socket server
over a recording bridge: the decision table, with the unsaved draft kept and the disk's text sent to
the windows that show the file, and the disk reload."""

import hashlib
import importlib
import json
import os
import subprocess

import pytest

from app.apps.code_zov import restore_activity
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import MAX_EDITOR_DOCUMENT_BYTES
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, B, sent
from app.tests.host.support import Facts

C = "client_cccccccccccc"
OLD, NEW = "print('old')\n", "print('new')\n"


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def shown(stores, tmp_path, home, monkeypatch):
    """A project whose file f.py is the foreground of A and B; C shows g.py. Answers (project, f, history)."""
    history, _ = stores
    project = tmp_path / "proj"
    project.mkdir()
    f, g = project / "f.py", project / "g.py"
    f.write_text(OLD)
    g.write_text("g\n")
    ProjectSidecar.load_or_create(str(project)).save()
    write_client_document_open(str(project), str(f), A)
    write_client_document_open(str(project), str(f), B)
    write_client_document_open(str(project), str(g), C)
    history._data["active_project"] = str(project)
    monkeypatch.setattr(state, "_LAST_SAVE_SHA", {})
    return project, str(f), history


def draft(history, project, f, content, base):
    history.upsert_cached_document(str(project), f, content, base, "run", "shell", "shell-run", 1, 2)


def opened(bridge):
    return [(room, params) for ns, room, event, method, params in sent(bridge) if method == "editor.file.opened"]


def change(domain, path):
    return domain.run(hub.handle_external_file_change(path))


@pytest.mark.usefixtures("traces")
def test_a_clean_file_is_sent_to_each_client_showing_it(domain, bridge, shown, capfd):
    project, f, history = shown
    before = history.get_document_revision(str(project), f)
    open(f, "w").write(NEW)
    assert change(domain, f) is True
    messages = opened(bridge)
    assert [room for room, _ in messages] == ["code_zov:client:" + A, "code_zov:client:" + B]
    first, second = (params for _, params in messages)
    assert first == second and first["request_id"].startswith("ext_") and first["request_id"][4:].isdigit()
    assert (first["content"], first["has_draft"], first["state"], first["reason"]) == (NEW, False, "clean",
                                                                                     "external_change")
    assert first["document_revision"] == before + 1 == history.get_document_revision(str(project), f)
    assert capfd.readouterr().err.count(f"[editor_ws] external change: broadcast editor:open for {f}\n") == 1


@pytest.mark.usefixtures("traces")
def test_bytes_that_are_not_utf8_text_are_sent_with_the_hash_of_the_bytes_and_said_to_be_no_text(domain, bridge,
                                                                                                  shown):
    project, f, history = shown
    data = "caf\u00e9 cr\u00e8me\n".encode("latin-1")
    open(f, "wb").write(data)
    assert change(domain, f) is True
    params = opened(bridge)[0][1]
    assert (params["content"], params["decoded_exactly"]) == ("caf\ufffd cr\ufffdme\n", False)
    # The base a save checks the disk against is the bytes' hash, as the disk's own is.
    assert params["base_sha256"] == hashlib.sha256(data).hexdigest() != params["content_sha256"]
    # Told again, the same bytes are no news.
    before = len(opened(bridge))
    history.upsert_cached_document(str(project), f, "mine\n", params["base_sha256"], "run", "shell", "shell-run", 1, 2)
    assert change(domain, f) is False and len(opened(bridge)) == before


@pytest.mark.usefixtures("traces")
@pytest.mark.parametrize("how", ["plain", "rename", "git checkout"])
def test_an_unsaved_draft_survives_an_external_write_told_to_its_windows(domain, bridge, shown, capfd, how):
    project, f, history = shown
    if how == "git checkout":
        for command in (["init", "-q"], ["add", "f.py"], ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"]):
            subprocess.run(["git", *command], cwd=project, check=True)
        open(f, "w").write(NEW)  # the disk moves on, then git puts the committed text back
        draft(history, project, f, "mine\n", sha(NEW))
    else:
        draft(history, project, f, "mine\n", sha(OLD))
    revision = history.get_document_revision(str(project), f)
    if how == "plain":
        subprocess.run(["/bin/sh", "-c", f"printf 'print(\\x27new\\x27)\\n' > '{f}'"], check=True)
    elif how == "rename":
        subprocess.run(["/bin/sh", "-c", f"printf 'other\\n' > '{f}.tmp' && mv '{f}.tmp' '{f}'"], check=True)
    else:
        subprocess.run(["git", "checkout", "--", "f.py"], cwd=project, check=True)
    disk = open(f).read()
    assert change(domain, f) is True
    # The windows that show the file hear what the disk holds now, and that no draft came with it.
    messages = opened(bridge)
    assert [room for room, _ in messages] == ["code_zov:client:" + A, "code_zov:client:" + B]
    params = messages[0][1]
    assert (params["content"], params["has_draft"], params["reason"]) == (disk, False, "external_change")
    assert params["base_sha256"] == params["content_sha256"] == sha(disk)
    kept = history.get_cached_document(str(project), f)
    assert (kept["content"], kept["unsaved"]) == ("mine\n", True)
    assert history.get_document_revision(str(project), f) == revision
    assert f"[editor_ws] external change: kept unsaved draft for {f}\n" in capfd.readouterr().err
    # A new open restores it.
    assert hub.editor_runtime_read_file_payload(str(project), f)["content"] == "mine\n"


@pytest.mark.usefixtures("traces")
def test_a_draft_equal_to_the_new_disk_text_is_cleared(domain, bridge, shown, capfd):
    project, f, history = shown
    draft(history, project, f, NEW, sha(OLD))
    revision = history.get_document_revision(str(project), f)
    open(f, "w").write(NEW)
    assert change(domain, f) is True
    assert history.get_cached_document(str(project), f) is None
    assert history.get_document_revision(str(project), f) == revision  # a removed draft does not advance it
    (_, params), _ = opened(bridge)
    assert (params["content"], params["has_draft"], params["unsaved"]) == (NEW, False, False)
    assert f"[editor_ws] external change: cleared draft for {f}\n" in capfd.readouterr().err


def test_a_draft_cleared_by_the_disk_is_announced_to_the_tabs_marks_and_review(domain, bus, bridge, shown):
    project, f, history = shown
    facts = Facts(bus, "DraftStateChanged")
    draft(history, project, f, NEW, sha(OLD))
    open(f, "w").write(NEW)
    assert change(domain, f) is True
    [fact] = facts.wait(1)
    assert fact.payload["drafts"] == {}


def test_the_own_save_echo_is_ignored_once(domain, bridge, shown):
    project, f, history = shown
    open(f, "w").write(NEW)
    hub.editor_runtime_record_save_sha(f, sha(NEW))
    assert change(domain, f) is False and state._LAST_SAVE_SHA == {} and opened(bridge) == []
    assert change(domain, f) is True


def test_an_own_save_overtaken_on_disk_hides_no_later_change(domain, bridge, shown):
    project, f, history = shown
    # The watcher told the save before it was recorded; then another program wrote, then put it back.
    hub.editor_runtime_record_save_sha(f, sha(NEW))
    open(f, "w").write("theirs\n")
    assert change(domain, f) is True and state._LAST_SAVE_SHA == {}
    open(f, "w").write(NEW)
    assert change(domain, f) is True
    told = [params["content"] for room, params in opened(bridge)]
    assert told == ["theirs\n"] * 2 + [NEW] * 2  # A and B, each change


def test_a_file_nobody_shows_is_not_read(domain, bridge, shown):
    project, f, history = shown
    other = project / "h.py"
    other.write_text("h")
    state._LAST_SAVE_SHA[str(other)] = sha("h")
    assert change(domain, str(other)) is False
    assert state._LAST_SAVE_SHA == {str(other): sha("h")} and bridge.ops == []


def test_a_deleted_file_changes_nothing(domain, bridge, shown):
    project, f, history = shown
    revision = history.get_document_revision(str(project), f)
    os.unlink(f)
    assert change(domain, f) is False
    assert bridge.ops == [] and history.get_document_revision(str(project), f) == revision


def test_a_stored_reference_equal_to_the_disk_sends_nothing(domain, bridge, shown):
    project, f, history = shown
    draft(history, project, f, "mine\n", sha(NEW))  # unsaved, but based on what the disk now holds
    open(f, "w").write(NEW)
    assert change(domain, f) is False and bridge.ops == []


def test_home_and_linked_paths_match_the_foreground(domain, bridge, shown, home):
    project, f, history = shown
    (home / "link").symlink_to(project)
    open(f, "w").write(NEW)
    assert change(domain, "~/link/f.py") is True
    assert len(opened(bridge)) == 2


def test_a_file_past_the_cap_is_not_read(domain, bridge, shown, capfd, monkeypatch):
    project, f, history = shown
    revision = history.get_document_revision(str(project), f)
    with open(f, "w") as file:
        file.write("x" * (MAX_EDITOR_DOCUMENT_BYTES + 1))
    monkeypatch.setattr(hub.external_changes, "read_regular_file", lambda path: pytest.fail("read"))
    assert change(domain, f) is False and bridge.ops == []
    assert history.get_document_revision(str(project), f) == revision
    assert (f"[editor_ws] external change: broadcast failed: editor_document_rejected:file_too_large:"
            f"{MAX_EDITOR_DOCUMENT_BYTES + 1}:{MAX_EDITOR_DOCUMENT_BYTES}:{f}\n") in capfd.readouterr().err


def test_restores_and_missing_projects_stop_early(domain, bridge, shown, monkeypatch):
    project, f, history = shown
    open(f, "w").write(NEW)
    monkeypatch.setattr(restore_activity, "is_restoring", lambda path: True)
    assert change(domain, f) is False
    monkeypatch.setattr(restore_activity, "is_restoring", lambda path: "yes")
    with pytest.raises(TypeError):
        change(domain, f)
    monkeypatch.setattr(restore_activity, "is_restoring", lambda path: False)
    history._data["active_project"] = None
    assert change(domain, f) is False
    assert bridge.ops == []


def test_disk_reload(domain, bridge, shown):
    project, f, history = shown
    assert domain.run(hub.editor_runtime_reload_disk_content_if_active(f, source="host", request_id="r1")) is True
    (_, params), _ = opened(bridge)
    assert (params["source"], params["reason"], params["request_id"], params["content"]) == \
        ("host", "discard_external", "r1", OLD)
    assert domain.run(hub.editor_runtime_reload_disk_content_if_active(f, source="host", request_id=""))
    assert opened(bridge)[-1][1]["request_id"].startswith("draft_discard_")
    outside = project.parent / "outside.py"
    outside.write_text("o")
    for path in (str(outside), str(project / "nobody.py")):
        assert domain.run(hub.editor_runtime_reload_disk_content_if_active(path, source="host")) is False


@pytest.mark.parametrize("line, auto_save, stored_revision, expected_line, expected_auto, expected_revision", [
    (12, False, 0, 12.0, False, 0),
    (0, "yes", -1, None, None, "store"),
    (-4, None, "3", None, None, "store"),
    (None, "missing", 0, None, None, 0),
    (float("inf"), True, 5, None, True, 5),
])
def test_open_payload(shown, line, auto_save, stored_revision, expected_line, expected_auto, expected_revision):
    project, f, history = shown
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar._data["scroll_lines"] = {f: line}
    sidecar._data["drafts"] = {f: {"content": "d", "unsaved": True, "base_sha256": "b", "content_sha256": "c",
                                       "document_revision": stored_revision}}
    sidecar._data["document_revisions"] = {f: 9}
    sidecar.save()
    prefs_file = state._preferences_store.path
    stored = json.loads(prefs_file.read_text())
    if auto_save == "missing":
        del stored["editor"]["autoSave"]
    else:
        stored["editor"]["autoSave"] = auto_save  # written as another process might, whatever its kind
    prefs_file.write_text(json.dumps(stored))
    payload = hub.editor_runtime_read_file_payload(str(project), f)
    keys = ["path", "preferences", "auto_save", "scroll_line", "content", "has_draft", "state", "unsaved", "reason",
            "base_sha256", "content_sha256", "document_revision"]
    assert list(payload) == [k for k in keys if k != "scroll_line" or expected_line is not None]
    assert payload.get("scroll_line") == expected_line and payload["auto_save"] == expected_auto
    assert payload["document_revision"] == (9 if expected_revision == "store" else expected_revision)
    assert (payload["content"], payload["base_sha256"], payload["content_sha256"]) == ("d", "b", "c")


def test_disk_text(tmp_path):
    (tmp_path / "bad.txt").write_bytes(b"a\xffb")
    assert hub.editor_runtime_read_disk_text(str(tmp_path / "bad.txt")) == "a\ufffdb"
    assert hub.editor_runtime_read_disk_text(str(tmp_path)) == ""
    assert hub.editor_runtime_read_disk_text(str(tmp_path / "missing")) == ""


def test_the_watcher_notice_drives_the_editors(domain, bridge, shown, monkeypatch, caplog):
    from app.apps.code_zov import workspace_events
    from app.apps.code_zov.worker_services import event_bus
    importlib.reload(event_bus)  # fresh and unbound: facts are delivered at once
    project, f, history = shown
    facts = []

    async def record(event):
        facts.append(event)

    event_bus.subscribe("WorkspaceFilesChanged", record)
    try:
        open(f, "w").write(NEW)
        domain.run(workspace_events.publish_file_change_event(str(project), created_abs=[], changed_abs=[f],
                                                              deleted_abs=[str(project / "gone.py")]))
        assert len(opened(bridge)) == 2
        monkeypatch.setattr(restore_activity, "is_restoring", lambda path: 1 / 0)
        domain.run(workspace_events.publish_file_change_event(str(project), created_abs=[f], changed_abs=[],
                                                              deleted_abs=[]))
    finally:
        event_bus.unsubscribe("WorkspaceFilesChanged", record)
    assert [fact.payload["changed_abs"] + fact.payload["created_abs"] for fact in facts] == [[f], [f]]
    assert "[workspace_events] external change failed path=" + f + " error=division by zero" in caplog.text
