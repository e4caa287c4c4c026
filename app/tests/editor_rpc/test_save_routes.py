"""The older editor model's save and its save-current-file request, on real files of a temporary
project with the real atomic write, path check and history store; the model's own state and its
broadcasts are recorded."""

import hashlib
import os
import re

import pytest

from app.apps.code_zov import core_write
from app.apps.code_zov.explorer.services.file_ops import _normalize_rel_path
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_backend_services import save_routes_service as routes
from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import SaveConflict


class Editor:
    def __init__(self, value="", fail=False):
        self.value = value
        self.fail = fail
        self.decorations = []

    def set_diff_decorations(self, hunks):
        if self.fail:
            raise RuntimeError("widget gone")
        self.decorations.append(hunks)


class Model:
    """The older model's state and the callbacks the save is bound to, recorded."""

    def __init__(self, root, history, *, current=None, sha=None, editor=None, editors=None, diffs=None):
        self.root, self.history = root, history
        self.current, self.sha = current, sha
        self.editor = editor
        self.editors = editors if editors is not None else ([editor] if editor else [])
        self.diffs = diffs if diffs is not None else ["hunk"]
        self.calls = []

    def record(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))

    def set_current_file(self, path, sha):
        self.calls.append(("set_current_file", (path, sha), {}))
        self.current, self.sha = path, sha

    async def combined_diffs(self, root, path, content):
        if isinstance(self.diffs, Exception):
            raise self.diffs
        return self.diffs

    def named(self, name):
        return [call for call in self.calls if call[0] == name]

    async def save(self, client_id="c1", op_id="op-1", write_full=core_write.write_full):
        return await routes.write_editor_buffer_to_disk(
            client_id=client_id, op_id=op_id, get_active_editor=lambda: self.editor,
            get_active_editors=lambda: self.editors, get_current_file=lambda: self.current,
            get_current_file_sha256=lambda: self.sha, set_current_file=self.set_current_file,
            get_project_root=lambda: self.root, history_store=self.history, normalize_rel_path=_normalize_rel_path,
            write_full=write_full, push_save_ack=self.record("ack"), emit_diff_changed=self.record("diff_changed"),
            mark_git_cache_dirty=self.record("git_dirty"), invalidate_diff_cache=self.record("diff_invalidated"),
            broadcast_cache_state=self.record("cache_state"), notify_draft_state_changed=self.record("drafts"),
            get_combined_diffs_async=self.combined_diffs)


@pytest.fixture
def history(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    return HistoryStore(tmp_path / "data" / "history.json")


@pytest.fixture
def root(tmp_path):
    made = tmp_path / "proj"
    made.mkdir()
    return made


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def lines(capsys):
    return [line for line in capsys.readouterr().err.splitlines() if line.startswith("[SAVE] ")]


@pytest.mark.parametrize("editor, current, text", [
    (None, "a.py", "Editor not ready"), (Editor("x"), None, "No file is currently open"),
    (Editor("x"), "", "No file is currently open"),
])
def test_validation(domain, root, history, capsys, editor, current, text):
    model = Model(root, history, current=current and str(root / current), editor=editor)
    with pytest.raises(routes.SaveValidationError) as raised:
        domain.run(model.save())
    assert raised.value.message == text and lines(capsys) == [] and model.calls == []


@pytest.mark.usefixtures("traces")
def test_a_save_writes_acknowledges_and_settles_the_draft(domain, root, history, capsys):
    target = root / "a.py"
    target.write_text("old\n")
    os.chmod(target, 0o755)
    history.set_active_project(str(root))
    history.upsert_cached_document(str(root), str(target), "new\n", sha(b"old\n"), "r", "s", "sr", 1, 2)
    editors = [Editor("new\n"), Editor(fail=True), Editor()]
    model = Model(root, history, current=str(target), sha=sha(b"old\n"), editor=editors[0], editors=editors)
    revision = history.get_document_revision(str(root), str(target))
    meta = domain.run(model.save())
    assert target.read_text() == "new\n" and os.stat(target).st_mode & 0o777 == 0o755
    assert meta["sha256"] == sha(b"new\n")
    assert [call[0] for call in model.calls] == ["ack", "diff_changed", "git_dirty", "diff_invalidated",
                                                 "set_current_file", "cache_state", "drafts"]
    assert model.named("ack")[0][1] == ("a.py", "op-1", "c1", meta)
    assert model.named("cache_state")[0] == ("cache_state", (str(root), str(target)), {
        "state": "clean", "unsaved": False, "reason": "save",
        "cache_entry": {"unsaved": False, "content_sha256": meta["sha256"], "base_sha256": meta["sha256"],
                        "document_revision": revision}})
    assert history.get_cached_document(str(root), str(target)) in (None, {})
    assert (model.current, model.sha) == (str(target), meta["sha256"])
    assert editors[0].decorations == editors[2].decorations == [["hunk"]]
    assert lines(capsys) == [
        f"[SAVE] Attempting path='{target}' len=4 base={sha(b'old' + bytes([10]))}",
        f"[SAVE] Preserving mode 0o755 for '{target}'",
        f"[SAVE] Success path='{target}' sha={meta['sha256']}"]


def test_a_save_without_a_draft_advances_the_revision_and_notifies_nobody(domain, root, history):
    target = root / "a.py"
    history.set_active_project(str(root))
    before = history.get_document_revision(str(root), str(target))
    model = Model(root, history, current=str(target), editor=Editor(""))
    domain.run(model.save())
    assert model.named("cache_state")[0][2]["cache_entry"]["document_revision"] == before + 1
    assert model.named("drafts") == [] and target.read_bytes() == b""


@pytest.mark.usefixtures("traces")
def test_no_active_project_skips_the_store_but_refreshes_the_diffs(domain, root, history, capsys):
    editor = Editor("x")
    model = Model(root, history, current=str(root / "new" / "b.py"), editor=editor)
    domain.run(model.save(op_id=""))
    assert [call[0] for call in model.calls] == ["ack", "diff_changed", "git_dirty", "diff_invalidated",
                                                 "set_current_file"]
    assert re.fullmatch(r"op_\d{13}", model.named("ack")[0][1][1])
    assert editor.decorations == [["hunk"]]
    out = lines(capsys)
    assert out[0] == f"[SAVE] Attempting path='{root}/new/b.py' len=1 base=None" and len(out) == 2  # no mode line


def test_a_base_mismatch_reaches_the_caller_and_changes_nothing_else(domain, root, history):
    target = root / "a.py"
    target.write_text("changed elsewhere")
    model = Model(root, history, current=str(target), sha=sha(b"what the editor loaded"), editor=Editor("mine"))
    with pytest.raises(core_write.BaseMismatchError):
        domain.run(model.save())
    assert target.read_text() == "changed elsewhere" and model.calls == []
    assert model.sha == sha(b"what the editor loaded")


@pytest.mark.usefixtures("traces")
def test_a_path_outside_the_project_is_refused_after_the_first_line(domain, root, history, tmp_path, capsys):
    model = Model(root, history, current=str(tmp_path / "outside.py"), editor=Editor("x"))
    with pytest.raises(ValueError, match="Path outside project root"):
        domain.run(model.save())
    assert len(lines(capsys)) == 1 and not (tmp_path / "outside.py").exists()


@pytest.mark.usefixtures("traces")
def test_failing_diffs_are_logged_before_success_and_a_meta_without_hash_gives_empty(domain, root, history, capsys):
    target = root / "it's.py"

    def write_without_hash(*args, **kwargs):
        meta = core_write.write_full(*args, **kwargs)
        return {"size": meta["size"], "mtime": meta["mtime"]}

    model = Model(root, history, current=str(target), editor=Editor("x"), diffs=RuntimeError("git broke"))
    domain.run(model.save(write_full=write_without_hash))
    assert model.named("diff_changed")[0][1] == ("it's.py", "") and model.sha == ""
    assert lines(capsys)[1:] == ["[SAVE] Failed to refresh diffs: git broke",
                                 f"[SAVE] Success path=\"{target}\" sha="]


@pytest.mark.parametrize("client_id, op_id", [(5, None), ("c", 7)])
def test_argument_kinds_are_checked(domain, root, history, client_id, op_id):
    with pytest.raises(TypeError):
        domain.run(Model(root, history, current="x", editor=Editor()).save(client_id=client_id, op_id=op_id))


# ---------------------------------------------------------------------------- save-current-file

class Request:
    def __init__(self, root, history, *, current=None, base=None, outcome=None, auto_save=False, editor=None,
                 cached="cached text"):
        self.history, self.current, self.base = history, current, base
        self.outcome = outcome if outcome is not None else {"sha256": sha(b"saved"), "size": 5, "mtime": 1}
        self.prefs = {"editor": {"autoSave": auto_save}}
        self.editor, self.cached = editor, cached
        self.saves, self.broadcasts = [], []

    async def save(self, client_id, op_id, hostui_client_id):
        self.saves.append((client_id, op_id, hostui_client_id))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    def handle(self, domain, data):
        return domain.run(routes.handle_save_current_file(
            data, write_editor_buffer_to_disk_fn=self.save, history_store=self.history,
            get_current_file=lambda: self.current, get_current_file_sha256=lambda: self.base,
            base_mismatch_error_type=core_write.BaseMismatchError, get_active_editor=lambda: self.editor,
            get_cached_editor_content=lambda editor: self.cached, get_preferences=lambda: self.prefs,
            hostui_broadcast=lambda *args: self.broadcasts.append(args)))


@pytest.mark.parametrize("data, passed", [
    ({}, ("unknown", None, None)), ({"client_id": ""}, ("unknown", None, None)),
    ({"client_id": 3, "op_id": 4, "hostui_client_id": 5}, ("unknown", None, None)),
    ({"client_id": "c", "op_id": "", "hostui_client_id": "h"}, ("c", "", "h")),
])
def test_request_ids(domain, root, history, data, passed):
    request = Request(root, history)
    assert request.handle(domain, data) == {"ok": True, "data": request.outcome}
    assert request.saves == [passed]


@pytest.mark.parametrize("outcome, current, base, answer, logged", [
    (routes.SaveValidationError("No file is currently open"), None, None,
     {"ok": False, "error": "No file is currently open"}, []),
    (core_write.BaseMismatchError("stale", {"sha256": "d" * 64, "size": 1, "mtime": 2}), "/p/a.py", "b" * 64,
     SaveConflict(current={"sha256": "d" * 64, "size": 1, "mtime": 2}),
     [f"[SAVE] BASE_MISMATCH path='/p/a.py' expected={'b' * 64} actual={'d' * 64}"]),
    (core_write.BaseMismatchError("stale", {"size": 0, "mtime": 0}), "/p/a.py", None,
     SaveConflict(current={"size": 0, "mtime": 0}), ["[SAVE] BASE_MISMATCH path='/p/a.py' expected=None actual=None"]),
    (OSError("disk full"), None, None, {"ok": False, "error": "disk full"}, ["[SAVE] ERROR path=None error=disk full"]),
    ([1, 2], "/p/a.py", None, {"ok": False, "error": "the save answered list"},
     ["[SAVE] ERROR path='/p/a.py' error=the save answered list"]),
])
def test_failures_become_answers(domain, root, history, capsys, outcome, current, base, answer, logged):
    request = Request(root, history, current=current, base=base, outcome=outcome)
    assert request.handle(domain, {"client_id": "c"}) == answer
    assert lines(capsys) == logged


@pytest.mark.parametrize("auto_save, active, current", [(False, True, True), (True, False, True),
                                                        (True, True, False)])
def test_no_autosave_broadcast(domain, root, history, auto_save, active, current):
    if active:
        history.set_active_project(str(root))
    request = Request(root, history, current=str(root / "a.py") if current else None, auto_save=auto_save,
                      editor=Editor())
    assert request.handle(domain, {})["ok"] is True and request.broadcasts == []


@pytest.mark.parametrize("editor, expected", [(Editor(), "cached text"), (None, "on disk ✓")])
def test_autosave_broadcast(domain, root, history, tmp_path, editor, expected):
    link = tmp_path / "link"
    link.symlink_to(root)
    history.set_active_project(str(link))
    (root / "a.py").write_text("on disk ✓")
    request = Request(root, history, current=str(root / "a.py"), auto_save=True, editor=editor)
    assert request.handle(domain, {"hostui_client_id": "h"})["ok"] is True
    (project, event, payload), = request.broadcasts
    assert (project, event) == (str(root), "explorer.autosave.content")
    assert payload == {"path": str(root / "a.py"), "project_path": str(root), "content": expected,
                       "base_sha256": sha(b"saved"), "content_sha256": sha(expected.encode()), "source_client": "h"}
    assert list(payload) == ["path", "project_path", "content", "base_sha256", "content_sha256", "source_client"]


def test_a_failing_autosave_part_still_answers_success(domain, root, history):
    history.set_active_project(str(root))
    request = Request(root, history, current=str(root / "a.py"), auto_save=True, editor=Editor(), cached="")
    request.prefs = ["not a record"]
    assert request.handle(domain, {})["ok"] is True and request.broadcasts == []
    request.prefs = {"editor": {"autoSave": True}}
    assert request.handle(domain, {})["ok"] is True
    assert request.broadcasts[0][2]["content"] == "" and request.broadcasts[0][2]["content_sha256"] == ""

