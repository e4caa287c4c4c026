"""The older server-side editor model on a real domain loop with the real history and preferences
stores and real files: its registry, preference resolution, cache-state payloads and broadcasts,
watcher replace, combined diffs, diff refresh and draft persistence. Its editor handles have no
host, so the tests use editors of their own that record what they are asked."""

import asyncio
import gc
import hashlib
import os
import time

import pytest

from app.apps.code_zov import core_read, core_write, diff_helper
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.monaco_editor import editor_backend as model
from app.apps.code_zov.monaco_editor.editor_backend_services import cache_runtime_service as service
from app.apps.code_zov.project_sidecar import ProjectSidecar


class Editor:
    def __init__(self, text="", cached=None):
        self.value = text
        if cached is not None:
            self._cached_content = cached
        self.calls = []
        self.fail = False

    def run_method(self, name, *args):
        if self.fail:
            raise RuntimeError("editor gone")
        self.calls.append((name, *args))

    def set_value(self, value):
        if self.fail:
            raise RuntimeError("editor gone")
        self.calls.append(("set_value", value))
        self.value = value

    def set_diff_decorations(self, hunks):
        self.calls.append(("decorations", hunks))


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def fresh(stores, monkeypatch):
    history, preferences = stores
    for name, value in (("_history_store", history), ("_preferences_store", preferences), ("_active_editor", None),
                        ("_active_editor_client_id", None), ("_active_editors", {}), ("_current_file_path", None),
                        ("_current_file_sha256", None), ("_current_watcher_token", None),
                        ("_cache_persist_timer", None), ("_cache_persist_source_editor", None),
                        ("_cache_persist_source_client_id", None), ("_suppress_on_change_until", 0.0)):
        monkeypatch.setattr(model.state, name, value)
    monkeypatch.setattr(diff_helper, "_DIFF_CACHE", {})
    return stores


@pytest.fixture
def project(fresh, tmp_path, home):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "f.py").write_text("one\ntwo\n")
    ProjectSidecar.load_or_create(str(root)).save()
    fresh[0].set_active_project(str(root))
    project_root_state.set_project_root(str(root))
    return root


def set_editor_prefs(stores, **editor):
    stores[1].update_preferences(editor=editor)


def test_the_state_right_after_load(fresh):
    assert model.get_active_editor() is None and model.get_active_editors() == []
    assert model.get_current_file() is None and model.get_current_file_sha256() is None
    assert model._get_watcher_token() is None and model.state._cache_persist_timer is None
    assert model.state._suppress_on_change_until == 0.0 and model.state._cache_persist_debounce_ms / 1000 == 1.0


def test_the_registry(fresh):
    a, b, a2 = Editor(), Editor(), Editor()
    model._register_editor_for_client(client_id="A", editor=a)
    model._register_editor_for_client(client_id="B", editor=b)
    assert model.get_active_editor() is b and model.get_active_editors() == [a, b]
    model._unregister_editor_for_client(client_id="B")
    assert model.get_active_editor() is a
    model._register_editor_for_client(client_id="B", editor=b)
    model._register_editor_for_client(client_id="A", editor=a2)
    assert model.get_active_editor() is a2 and model.get_active_editors() == [a2, b]
    model._unregister_editor_for_client(client_id="B")
    assert model.get_active_editor() is a2
    model._unregister_editor_for_client(client_id="nobody")
    model._unregister_editor_for_client(client_id="A")
    assert model.get_active_editor() is None and model.get_active_editors() == []
    model._unregister_editor_for_client(client_id="A")
    model.set_current_file("/p/f", "abc")
    model.set_current_file("/p/f")
    assert model.get_current_file() == "/p/f" and model.get_current_file_sha256() is None


@pytest.mark.parametrize("key, result", [
    ("termux", "consoleDark"), ("nord", "nord"), ("", "is missing required 'editor.theme'"),
    (None, "is missing required 'editor.theme'"),
    ("github-dark-default", "references unsupported theme 'github-dark-default'. Add it to THEME_MAP or update "
                            "the preference file."),
    ("One-Dark", "references unsupported theme 'One-Dark'.")])
def test_theme_resolution(fresh, key, result):
    if key in model.THEME_MAP:
        assert model._resolve_theme_preference(key) == result
        return
    with pytest.raises(RuntimeError) as raised:
        model._resolve_theme_preference(key)
    assert str(raised.value).startswith(f"Preference file ({fresh[1].path}) {result}")


@pytest.mark.parametrize("value, result", [
    ("0.85", 0.85), (1, 1.0), (" 1 ", 1.0), (True, 1.0), (0.7, 0.7),
    (1.1, "references unsupported fontScale 1.1. Allowed values: 0.7, 0.85, 1.0"),
    (2, "references unsupported fontScale 2.0. Allowed values: 0.7, 0.85, 1.0"),
    ("big", "has non-numeric fontScale value: 'big'"), ([1], "has non-numeric fontScale value: [1]"),
    (None, "is missing required 'editor.fontScale'")])
def test_font_scale_resolution(fresh, value, result):
    if isinstance(result, float):
        assert model._resolve_font_scale(value) == result
        return
    with pytest.raises(RuntimeError) as raised:
        model._resolve_font_scale(value)
    assert str(raised.value) == f"Preference file ({fresh[1].path}) {result}"


def test_without_a_preference_file_path_the_location_is_left_out(fresh, monkeypatch):
    class Unplaced:
        def get_preferences(self):
            return fresh[1].get_preferences()
    monkeypatch.setattr(model.state, "_preferences_store", Unplaced())
    with pytest.raises(RuntimeError, match="^Preference file is missing required 'editor.theme'$"):
        model._resolve_theme_preference("")


def test_buffer_text_and_runtime_metadata(fresh, monkeypatch):
    assert model._get_cached_editor_content(None) == ""
    assert model._get_cached_editor_content(Editor("x", cached="")) == ""
    assert model._get_cached_editor_content(Editor("")) == "" and model._get_cached_editor_content(Editor("v")) == "v"
    for name in ("ZV_RUN_ID", "ZV_FRAMEWORK_SHELL_ID", "ZV_FRAMEWORK_SHELL_RUN_ID", "ZV_LAUNCHER_PID"):
        monkeypatch.delenv(name, raising=False)
    meta = model._get_runtime_metadata()
    assert list(meta.values())[:4] == ["unknown", "unknown", "unknown", 0] and meta["worker_pid"] > 0
    monkeypatch.setenv("ZV_RUN_ID", "")
    monkeypatch.setenv("ZV_LAUNCHER_PID", " 42 ")
    assert model._get_runtime_metadata()["run_id"] == "" and model._get_runtime_metadata()["launcher_pid"] == 42
    assert model._current_diff_base(None) == model._current_diff_base("") == "HEAD"


def test_the_cache_state_payload(project, fresh, home):
    path = str(project / "f.py")
    entry = {"updated_at": 5.0, "content_sha256": "c", "base_sha256": "b", "run_id": "r", "shell_id": "s",
             "shell_run_id": "sr", "document_revision": 0, "other": 1}
    payload = model._build_cache_state_payload(str(project), path, state="mid_session", unsaved=True,
                                               cache_entry=entry)
    assert list(payload) == ["path", "project_path", "relative_path", "file_label", "directory_label",
                             "absolute_directory", "state", "unsaved", "auto_save", "reason", "updated_at",
                             "timestamp", "content_sha256", "base_sha256", "run_id", "shell_id", "shell_run_id",
                             "document_revision"]
    assert (payload["relative_path"], payload["directory_label"], payload["file_label"]) == ("f.py", "f.py", "f.py")
    assert payload["reason"] == "update" and payload["document_revision"] == 0 and payload["auto_save"] is False
    outside = model._build_cache_state_payload(str(project), "/elsewhere/x.py", state="clean", unsaved=False)
    assert "relative_path" not in outside and outside["directory_label"] == outside["absolute_directory"] == "/elsewhere"
    untitled = model._build_cache_state_payload(None, "", state="clean", unsaved=False, cache_entry=None)
    assert untitled["file_label"] == "Untitled"
    assert not {"path", "relative_path", "directory_label", "absolute_directory", "document_revision"} & set(untitled)
    tilde = service.build_cache_state_payload("~/proj", str(home / "proj" / "f.py"), state="clean", unsaved=False,
                                              cache_entry=None, reason="r", preferences_store=fresh[1],
                                              normalize_rel_path=lambda root, path: f"{root}|{path}")
    assert tilde["project_path"] == "~/proj" and tilde["relative_path"].startswith(str(home) + "/proj|")


def test_the_broadcast(project, fresh, monkeypatch, capsys):
    path = str(project / "f.py")
    model._broadcast_cache_state(str(project), path, state="clean", unsaved=False)  # no editors: nothing asked
    first, second = Editor(), Editor()
    first.fail = True
    model._register_editor_for_client(client_id="A", editor=first)
    model._register_editor_for_client(client_id="B", editor=second)

    def broken():
        raise OSError("preferences unreadable")
    monkeypatch.setattr(fresh[1], "get_preferences", broken)
    model._broadcast_cache_state(str(project), path, state="clean", unsaved=False, reason="save")
    (name, payload), = second.calls
    assert name == "emitCacheState" and "auto_save" not in payload and payload["document_revision"] == 0
    assert "[SESSION_CACHE] Failed to emit cache state: editor gone" in capsys.readouterr().err
    model._broadcast_cache_state(str(project), None, state="clean", unsaved=False)
    assert len(second.calls) == 1


# The watcher table: (stored draft: none, or its text and base text; the editor's text; the current
# file's base text) -> (replaced, draft kept, log line)
DISK = "disk two\n"
WATCHER = {
    "clean buffer replaced": (None, "one\ntwo\n", "one\ntwo\n", True, None, None),
    "draft on an older base kept": (("draft\n", "one\ntwo\n"), "draft\n", "one\ntwo\n", False, True,
                                    "keeping unsaved buffer"),
    "draft waiting out the debounce kept": (None, "typed but not stored\n", "one\ntwo\n", False, None,
                                            "keeping unsaved buffer"),
    "draft on the new disk ignored": (("draft\n", DISK), "draft\n", DISK, False, True, "disk matches draft base"),
    "draft the disk now holds cleared": ((DISK, "one\ntwo\n"), "one\ntwo\n", "one\ntwo\n", True, False,
                                         "clearing cached draft"),
    "editor already shows the disk": (None, DISK, "one\ntwo\n", False, None, None),
}


@pytest.mark.usefixtures("traces")
@pytest.mark.parametrize("case", WATCHER)
def test_watcher_replace(project, fresh, notified, capsys, case):
    draft, shown, base_text, replaced, draft_kept, line = WATCHER[case]
    path = str(project / "f.py")
    history = fresh[0]
    if draft:
        history.upsert_cached_document(str(project), path, draft[0], sha(draft[1]), "r", "s", "sr", 1, 2)
    editors = [Editor(shown, cached=shown), Editor(shown, cached=shown)]
    for client, editor in zip("AB", editors):
        model._register_editor_for_client(client_id=client, editor=editor)
    model.set_current_file(path, sha(base_text))
    result = model._apply_watcher_replace(path=path, content=DISK, sha256=sha(DISK), project_path=str(project))
    err = capsys.readouterr().err
    assert result is replaced
    for editor in editors:
        names = [call[0] for call in editor.calls]
        if replaced:
            assert names[:2] == ["set_value", "emitCacheState"] and editor._cached_content == DISK
            state = editor.calls[1][1]
            assert state["state"] == "clean" and state["unsaved"] is False
            assert state["reason"] == ("watcher_external" if draft else "watcher_replace")
        else:
            assert editor.calls == [] and editor.value == shown
    if draft_kept is not None:
        assert (history.get_cached_document(str(project), path) is not None) is draft_kept
        assert notified == ([] if draft_kept else [str(project)])
    if replaced:
        assert model.get_current_file_sha256() == sha(DISK)
        if draft:
            assert all(editor.calls[-1] == ("decorations", []) for editor in editors)
    if line:
        assert line in err


def test_a_failing_editor_does_not_stop_the_replace(project, fresh, notified, capsys):
    first, second = Editor("one\ntwo\n", cached="one\ntwo\n"), Editor("one\ntwo\n", cached="one\ntwo\n")
    first.fail = True
    model._register_editor_for_client(client_id="A", editor=first)
    model._register_editor_for_client(client_id="B", editor=second)
    model.set_current_file(str(project / "f.py"), sha("one\ntwo\n"))
    assert model._apply_watcher_replace(path=str(project / "f.py"), content=DISK, sha256=None, project_path=None)
    assert second.value == DISK and "[WATCHER] Failed to apply content to editor: editor gone" in capsys.readouterr().err


@pytest.mark.parametrize("prefs, expected", [
    ({}, "draft"), ({"showDraftDiffs": False}, None), ({"autoSave": True, "showInlineDiffs": True}, "git"),
    ({"showInlineDiffs": True, "showDraftDiffs": True}, "draft"), ({"showInlineDiffs": True, "showDraftDiffs": False},
                                                                  "git")])
def test_combined_diffs(project, fresh, monkeypatch, prefs, expected):
    set_editor_prefs(fresh, **{"autoSave": False, "showDraftDiffs": True, "showInlineDiffs": False, **prefs})
    git_hunk = {"oldStart": 1, "oldLines": 1, "newStart": 1, "newLines": 1, "lines": []}
    asked = []

    def git(root, rel, base):
        asked.append((str(root), rel, base))
        return {"hunks": [git_hunk], "summary": {"added": 1, "deleted": 1, "tracked": True}}
    monkeypatch.setattr(diff_helper.git_service, "get_diff_hunks", git)
    hunks = model._get_combined_diffs(str(project), str(project / "f.py"), "one\nTWO\n")
    if expected == "git":
        assert hunks == [git_hunk] and asked == [(str(project), "f.py", "HEAD")]
    elif expected == "draft":
        assert asked == [] and hunks == [{"oldStart": 2, "oldLines": 1, "newStart": 2, "newLines": 1,
                                          "lines": [{"type": "del-draft", "text": "two"},
                                                    {"type": "add-draft", "text": "TWO"}]}]
    else:
        assert hunks == [] and asked == []
    assert model._get_combined_diffs(str(project), str(project / "gone.py"), "x") == ([git_hunk] if expected == "git"
                                                                                       else [])


def test_a_diff_refresh_task_survives_gc_and_reaches_the_editors_active_then(domain, project, fresh):
    set_editor_prefs(fresh, autoSave=False, showDraftDiffs=True)
    closing, staying, opening = Editor(), Editor(), Editor()
    model._register_editor_for_client(client_id="A", editor=closing)
    model._register_editor_for_client(client_id="B", editor=staying)

    async def scenario():
        model._schedule_diff_refresh(str(project), str(project / "f.py"), "one\nTWO\n", staying, "test")
        model._unregister_editor_for_client(client_id="A")
        model._register_editor_for_client(client_id="C", editor=opening)
        for _ in range(200):
            gc.collect()
            if staying.calls:
                return
            await asyncio.sleep(0.01)
    domain.run(scenario())
    assert closing.calls == [] and len(staying.calls) == 1 and staying.calls == opening.calls
    assert staying.calls[0][1][0]["lines"][1] == {"type": "add-draft", "text": "TWO"}


def test_a_refresh_without_a_loop_is_skipped(project, fresh, capsys):
    model._schedule_diff_refresh(str(project), str(project / "f.py"), "x", None, "prefs")
    assert "[DIFF_REFRESH][prefs] Schedule skipped: no running event loop" in capsys.readouterr().err


@pytest.mark.usefixtures("traces")
def test_two_change_notices_500_ms_apart_persist_once(domain, project, fresh, notified, capsys):
    path = str(project / "f.py")
    first, second = Editor("first\n", cached="first\n"), Editor("second\n", cached="second\n")
    model._register_editor_for_client(client_id="A", editor=first)
    model._register_editor_for_client(client_id="B", editor=second)
    model.set_current_file(path, sha("one\ntwo\n"))

    async def scenario():
        model._schedule_cache_persist_from(editor=first, source_client_id="A")
        await asyncio.sleep(0.5)
        model._schedule_cache_persist_from(editor=second, source_client_id="B")
        deadline = time.monotonic() + 30
        while "Persisted draft" not in capsys.readouterr().err and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        await asyncio.sleep(1.5)
    domain.run(scenario())
    draft = fresh[0].get_cached_document(str(project), path)
    assert draft["content"] == "second\n" and draft["unsaved"] is True
    assert notified == [str(project)]
    states = [call for call in first.calls if call[0] == "emitCacheState"]
    assert len(states) == 1 and states[0][1]["reason"] == "persist" and states[0][1]["state"] == "mid_session"
    assert model.state._cache_persist_source_editor is None and model.state._cache_persist_timer is None


@pytest.mark.parametrize("case", ["clean buffer", "autosave", "no file", "dirty"])
def test_the_immediate_persist(domain, project, fresh, notified, case):
    path = str(project / "f.py")
    text = "one\ntwo\n" if case == "clean buffer" else "changed\n"
    editor = Editor(text, cached=text)
    model._register_editor_for_client(client_id="A", editor=editor)
    if case != "no file":
        model.set_current_file(path, sha("one\ntwo\n"))
    if case == "autosave":
        set_editor_prefs(fresh, autoSave=True)

    async def persist():
        return model._persist_active_draft_immediately()
    written = domain.run(persist())
    assert written is (case == "dirty")
    assert (fresh[0].get_cached_document(str(project), path) is not None) is written
    if written:
        assert editor.calls[0][0] == "emitCacheState" and editor.calls[0][1]["reason"] == "switch"


def test_the_watcher_token(fresh, monkeypatch):
    from app.apps.code_zov import core_read
    ended = []
    monkeypatch.setattr(core_read, "unsubscribe", ended.append)
    model._set_watcher_token(7)
    model._unsubscribe_token(7)
    assert model._get_watcher_token() == 7 and ended == ["7"]


def test_the_active_buffer_is_written_over_its_base_only(domain, project, fresh, notified, monkeypatch):
    sent = []
    monkeypatch.setattr(core_read, "_dispatch", sent.append)
    editor = Editor("three\n")
    model._register_editor_for_client(client_id="A", editor=editor)
    model.set_current_file(str(project / "f.py"), sha("one\ntwo\n"))
    meta = domain.run(model._write_editor_buffer_to_disk(client_id="A", op_id="op-1"))
    assert (project / "f.py").read_text() == "three\n" and meta["sha256"] == sha("three\n")
    assert model.get_current_file_sha256() == sha("three\n")
    target = os.path.realpath(project / "f.py")
    assert [(event["type"], event["path"]) for event in sent] == [("save_ack", target), ("diff_changed", target)]
    assert sent[0]["op_id"] == "op-1" and sent[0]["client_id"] == "A"
    (project / "f.py").write_text("changed elsewhere\n")
    editor.value = "mine\n"
    with pytest.raises(core_write.BaseMismatchError):
        domain.run(model._write_editor_buffer_to_disk(client_id="A", op_id=None))
    assert (project / "f.py").read_text() == "changed elsewhere\n" and model.get_current_file_sha256() == sha("three\n")
