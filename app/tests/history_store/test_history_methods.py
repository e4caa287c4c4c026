"""The history store's method groups on real files: projects and session state, recent files and
scroll lines, drafts and revisions, terminal shell ids, language-server settings and the diff base,
with the project's sidecar as the store of record and neutral answers when it fails."""

import gc
import hashlib
import json
import os
import textwrap
import weakref

import pytest

from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
from app.apps.code_zov.history_store import HistoryStore, _default_lsp_state_payload
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.history_store.support import as_nobody


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "home").mkdir()
    return HistoryStore(tmp_path / "data" / "code_zov" / "history.json")


@pytest.fixture
def project(tmp_path):
    path = tmp_path / "proj"
    (path / "src").mkdir(parents=True)
    return str(path)


def on_disk(store):
    return json.loads(store.path.read_text())


def sidecar_file(project):
    return json.loads(ProjectSidecar.get_sidecar_path(project).read_text())


@pytest.fixture
def broken_sidecars(tmp_path):
    """The sidecar folder is a file: sidecars open empty and cannot be saved."""
    def spoil():
        folder = tmp_path / "data" / "code_zov" / "projects"
        folder.parent.mkdir(parents=True, exist_ok=True)
        folder.write_text("not a folder")
    return spoil


@pytest.fixture
def failing_open(monkeypatch):
    def fail(cls, path):
        raise OSError("sidecar unavailable")
    return lambda: monkeypatch.setattr(ProjectSidecar, "load_or_create", classmethod(fail))


# ---------------------------------------------------------------------------------------- projects

def test_touching_projects(store, tmp_path, project):
    first = store.touch_project(project)
    assert list(first) == ["path", "label", "opened_at"] and first["label"] == "proj"
    assert on_disk(store)["projects"][project] == {"files": [], "last_file": None, "label": "proj",
                                                   "opened_at": first["opened_at"]}
    assert "lsp_project_id" in sidecar_file(project)  # the sidecar step
    store.touch_file(project, str(tmp_path / "proj" / "a.py"))
    store.touch_project(project)
    entry = on_disk(store)["projects"][project]
    assert entry["diff_base"] == "HEAD" and len(entry["files"]) == 1
    for n in range(13):
        store.touch_project(str(tmp_path / f"p{n}"))
    listed = [item["path"] for item in store.list_projects()]
    assert len(listed) == 12 and listed[0] == str(tmp_path / "p12") and project not in listed
    assert project in on_disk(store)["projects"]
    store.touch_project("~/work/../app")
    store.touch_project(str(tmp_path / "home" / "app"))
    assert [item["path"] for item in store.list_projects()][:2] == [str(tmp_path / "home" / "app"), str(tmp_path / "p12")]
    assert store.touch_project("")["path"] == str(tmp_path)


def test_a_loaded_duplicate_leaves_at_the_next_touch(tmp_path):
    path = tmp_path / "history.json"
    entry = {"path": "/a", "label": "a", "opened_at": "t"}
    path.write_text(json.dumps({"recent_projects": [entry, {"path": "/b", "label": "b", "opened_at": "t"}, entry]}))
    store = HistoryStore(path)
    store.touch_project("/a")
    assert [item["path"] for item in store.list_projects()] == ["/a", "/b"]


@pytest.mark.parametrize("path, label", [("/home/user/proj/", "proj"), ("/", "/"), ("/a/.", "a"), ("/a/..", ".."),
                                         ("rel", "rel"), (None, ""), ("", "")])
def test_labels(path, label):
    assert HistoryStore.format_label(path) == label


def test_active_project_removal_and_origin(store, project, tmp_path):
    assert store.set_active_project(project) == project
    assert store.get_active_project() == project and store.list_projects()[0]["path"] == project
    store.touch_project(str(tmp_path / "other"))
    store.set_project_origin(project, "git@example:x.git")
    assert store.list_projects()[0]["path"] == project
    assert store.get_project_origin(project) == "git@example:x.git"
    store.set_project_origin(project, None)
    assert store.get_project_origin(project) is None and on_disk(store)["projects"][project]["origin"] is None
    assert store.get_project_origin("") is None and store.get_project_origin(str(tmp_path / "nowhere")) is None
    mtime = store.path.stat().st_mtime_ns
    assert store.remove_project(str(tmp_path / "nowhere")) is False and store.path.stat().st_mtime_ns == mtime
    assert store.remove_project(project) is True
    assert store.get_active_project() is None and project not in on_disk(store)["projects"]
    assert ProjectSidecar.get_sidecar_path(project).exists()
    for cleared in (None, ""):
        store.set_active_project(project)
        assert store.set_active_project(cleared) is None and on_disk(store)["active_project"] is None


def test_session_state(store):
    state = store.update_session_state({"activeProject": "/p", "unsaved": True, "updated_at": "mine"})
    assert state["updated_at"] != "mine" and state["activeProject"] == "/p"
    state = store.update_session_state({"activeProject": None})
    assert "activeProject" in state and state["activeProject"] is None and state["unsaved"] is True
    before = store.get_session_state()["updated_at"]
    assert set(store.update_session_state(None)) == {"activeProject", "unsaved", "updated_at"}
    copy = store.get_session_state()
    copy["x"] = 1
    store.list_projects().append({"path": "/x"})
    assert "x" not in store.get_session_state() and store.list_projects() == []
    assert on_disk(store)["session_state"]["updated_at"] >= before


def test_a_failed_save_fails_the_change_and_keeps_it_in_memory(store, project):
    store.path.mkdir()  # the target is a folder that holds something: the move cannot replace it
    (store.path / "x").write_text("x")
    with pytest.raises(OSError):
        store.touch_project(project)
    assert store.list_projects()[0]["path"] == project
    assert not ProjectSidecar.get_sidecar_path(project).exists()  # the sidecar step is skipped


# ------------------------------------------------------------------------------------ recent files

def test_recent_files_in_history(store, project, tmp_path):
    files = [str(tmp_path / "proj" / f"f{n}.py") for n in range(13)]
    for name in files:
        store.touch_file(project, name)
    again = store.touch_file(project, files[5])
    entry = on_disk(store)["projects"][project]
    paths = [item["path"] for item in entry["files"]]
    assert len(paths) == 12 and paths[0] == files[5] and files[0] not in paths and paths.count(files[5]) == 1
    assert entry["last_file"] == files[5] and list(again) == ["path", "label", "opened_at"]
    (tmp_path / "real").mkdir()
    (tmp_path / "proj" / "ln").symlink_to(tmp_path / "real")
    assert store.touch_file(project, str(tmp_path / "proj" / "ln" / "z.py"))["path"] == str(tmp_path / "real" / "z.py")
    assert store.touch_file(project, "~/h.py")["path"] == str(tmp_path / "home" / "h.py")

    mtime = store.path.stat().st_mtime_ns
    assert store.remove_file(project, str(tmp_path / "nope.py")) is False and store.path.stat().st_mtime_ns == mtime
    assert store.remove_file(str(tmp_path / "unknown"), files[5]) is False
    assert store.remove_file(project, str(tmp_path / "home" / "h.py")) is True
    assert on_disk(store)["projects"][project]["last_file"] == str(tmp_path / "real" / "z.py")


def test_the_last_file_and_activity_live_in_the_sidecar(store, project, tmp_path):
    target = str(tmp_path / "proj" / "src" / "main.py")
    assert store.get_last_file(project) is None and store.get_last_file("") is None
    assert store.set_last_file(project, target) == target
    assert store.get_last_file(project) == target and store.list_files(project)[0]["path"] == target
    assert on_disk(store)["recent_projects"][0]["path"] == project
    assert on_disk(store)["projects"][project]["last_file"] is None  # the history entry's own list is apart
    assert store.set_last_file(project, None) is None and store.get_last_file(project) is None
    activity = store.record_file_activity(project, target, scroll_line=40)
    assert activity["path"] == target and store.get_file_scroll_line(project, target) == 40
    assert store.update_file_scroll_line(project, target, 41) is True
    mtime = ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns
    assert store.update_file_scroll_line(project, target, 41) is False
    assert ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns == mtime
    assert sidecar_file(project)["scroll_lines"][target] == 41.0
    assert store.get_file_scroll_line(project, str(tmp_path / "other.py")) is None


def test_clearing_and_resetting(store, project, tmp_path):
    target = str(tmp_path / "proj" / "a.py")
    assert store.clear_all_files(str(tmp_path / "unknown")) is False
    store.record_file_activity(str(tmp_path / "unknown"), target)
    store.remove_project(str(tmp_path / "unknown"))
    assert store.clear_all_files(str(tmp_path / "unknown")) is False and store.list_files(str(tmp_path / "unknown")) == []
    store.touch_file(project, target)
    store.record_file_activity(project, target)
    store.set_diff_base(project, "main")
    store.set_project_origin(project, "url")
    assert store.reset_project_history(project) is True
    entry = on_disk(store)["projects"][project]
    assert entry["files"] == [] and entry["last_file"] is None and entry["diff_base"] == "HEAD" and "origin" not in entry
    assert store.list_files(project) == [] and sidecar_file(project)["diff_base"] == "HEAD"


# ------------------------------------------------------------------------------------------ drafts

def draft(store, project, path, content, base):
    return store.upsert_cached_document(project, path, content, base, "run", "shell", "shell-run", 10, 20)


@pytest.mark.usefixtures("traces")
def test_drafts_revisions_and_the_index(store, project, tmp_path, capfd):
    path = str(tmp_path / "proj" / "a.py")
    saved = "print(1)\n"
    base = hashlib.sha256(saved.encode()).hexdigest()
    entry = draft(store, project, path, "é" * 3, base)
    assert entry["content_length"] == 3 and entry["unsaved"] is True and entry["document_revision"] == 0
    assert list(entry) == ["project_path", "file_path", "content", "content_length", "content_sha256", "base_sha256",
                           "unsaved", "run_id", "shell_id", "shell_run_id", "launcher_pid", "worker_pid",
                           "document_revision", "updated_at"]
    assert capfd.readouterr().err.splitlines()[-1] == (
        f"[HISTORY_STORE] upsert {path}: base={base} content={entry['content_sha256']} unsaved=True")
    index = DraftIndexSidecar.index_path(project)
    assert json.loads(index.read_text())["files"] == [path]
    draft(store, project, str(tmp_path / "proj" / "b.py"), saved, base)  # clean
    assert capfd.readouterr().err.endswith("unsaved=False\n")
    assert json.loads(index.read_text())["files"] == [path]
    assert store.get_cached_document(project, path)["content"] == "é" * 3
    assert len(store.list_project_drafts(project)) == 2 == len(store.list_cached_documents(project))
    assert store.list_cached_documents() == [] and store.list_cached_documents("") == []
    assert store.prune_clean_drafts(project) == 1
    mtime = ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns
    assert store.prune_clean_drafts(project) == 0
    assert ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns == mtime
    assert [store.advance_document_revision(project, path) for _ in range(3)] == [1, 2, 3]
    assert store.get_document_revision(project, path) == 3 and sidecar_file(project)["document_revisions"][path] == 3
    assert draft(store, project, path, "x", base)["document_revision"] == 3
    assert store.clear_cached_document(project, path) is True
    assert json.loads(index.read_text())["files"] == []
    mtime = ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns
    assert store.clear_cached_document(project, path) is False
    assert ProjectSidecar.get_sidecar_path(project).stat().st_mtime_ns == mtime
    assert store.get_cached_document(project, path) is None


@pytest.mark.usefixtures("traces")
def test_drafts_when_the_sidecar_cannot_be_opened(store, project, tmp_path, failing_open, capfd):
    failing_open()
    entry = draft(store, project, "~/x/../a.py", "text", "base")
    assert len(entry) == 14 and entry["document_revision"] == 0 and entry["file_path"] == str(tmp_path / "home" / "a.py")
    assert entry["project_path"] == project and "[HISTORY_STORE] upsert ~/x/../a.py" in capfd.readouterr().err
    results = [store.get_cached_document(project, "a"), store.clear_cached_document(project, "a"),
               store.list_project_drafts(project), store.prune_clean_drafts(project),
               store.get_document_revision(project, "a"), store.advance_document_revision(project, "a")]
    assert results == [None, False, [], 0, 0, 0]


def test_a_draft_survives_a_failing_index(store, project, tmp_path, monkeypatch):
    monkeypatch.setattr(DraftIndexSidecar, "update_from_abs_file", lambda *a, **k: 1 / 0)
    monkeypatch.setattr(DraftIndexSidecar, "remove_abs_file", lambda *a, **k: 1 / 0)
    path = str(tmp_path / "proj" / "a.py")
    assert draft(store, project, path, "x", "y")["unsaved"] is True
    assert store.get_cached_document(project, path)["content"] == "x"
    assert store.clear_cached_document(project, path) is True


# ------------------------------------------------------------------------------------ shell ids

def test_terminal_shell_ids(store, project, tmp_path):
    store._data["terminal_shell_id"] = "legacy"
    assert store.set_terminal_shell_id("s1", project) == "s1"
    assert on_disk(store)["terminal_shell_id"] is None and sidecar_file(project)["terminal_shell_id"] == "s1"
    assert store.get_terminal_shell_id(project) == "s1"
    assert store.set_terminal_shell_id("g") == "g" and store.get_terminal_shell_id() == "g"
    assert on_disk(store)["terminal_shell_id"] == "g"
    other = str(tmp_path / "other")
    assert store.get_terminal_shell_id(other) == "g"  # moved into the project that asked
    assert on_disk(store)["terminal_shell_id"] is None and sidecar_file(other)["terminal_shell_id"] == "g"
    assert store.get_terminal_shell_id(other) == "g" and store.get_terminal_shell_id() is None
    store.set_active_project(project)
    assert store.get_terminal_shell_id("") == "s1"
    assert store.set_terminal_shell_id(None, project) is None and store.get_terminal_shell_id(project) is None


def test_a_shell_id_survives_a_read_only_sidecar_folder(shared_dir):
    """Under a user who may not write the sidecar folder the id stays in history.json, and reaches
    the sidecar once it can be written."""
    data = shared_dir / "data"
    sidecars = data / "code_zov" / "projects"
    sidecars.mkdir(parents=True)
    for folder in (data, data / "code_zov"):
        folder.chmod(0o777)
    sidecars.chmod(0o555)
    script = """
        from app.apps.code_zov.history_store import HistoryStore
        store = HistoryStore()
        print(store.set_terminal_shell_id("shell-7", "/srv/p"), store.get_terminal_shell_id("/srv/p"))
    """
    env_prefix = f"import os\nos.environ['ZOV_DATA_HOME'] = {str(data)!r}\nos.environ['HOME'] = {str(shared_dir)!r}\n"
    done = as_nobody(env_prefix + textwrap.dedent(script), "/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["shell-7", "shell-7"]
    assert json.loads((data / "code_zov" / "history.json").read_text())["terminal_shell_id"] == "shell-7"
    sidecars.chmod(0o777)
    done = as_nobody(env_prefix + textwrap.dedent("""
        from app.apps.code_zov.history_store import HistoryStore
        print(HistoryStore().get_terminal_shell_id("/srv/p"), HistoryStore().get_terminal_shell_id())
    """), "/")
    assert done.stdout.split() == ["shell-7", "None"], done.stderr


# ------------------------------------------------------------------- language servers, diff base

def test_language_server_settings(store, project, tmp_path):
    assert store.get_lsp_state_payload(project) == _default_lsp_state_payload()
    assert not ProjectSidecar.get_sidecar_path(project).exists()  # reads create no file
    assert store.set_lsp_enabled(project, True) is True and store.get_lsp_enabled(project) is True
    assert store.set_lsp_server_enabled(project, "pyright", True) is True
    assert store.get_lsp_server_enabled(project, "pyright") is True
    assert store.get_lsp_server_enabled(project, "clangd") is False
    assert store.set_lsp_server_enabled(project, "cobol", True) is False
    assert store.set_lsp_pyright_config_mode(project, "project") is True
    assert store.get_lsp_pyright_config_mode(project) == "project"
    payload = store.get_lsp_state_payload(project)
    assert payload["enableLsp"] and payload["enableLspPyright"] and payload["lspPyrightConfigMode"] == "project"
    payload["lspKotlinAndroidVariants"].append("x")
    assert store.get_lsp_state_payload(project)["lspKotlinAndroidVariants"] == []
    assert sidecar_file(project)["lsp"]["enableLsp"] is True


@pytest.mark.parametrize("value, stored", [
    (" src/ ", "src"), ("./", "."), ("", ""), ("  ", ""), (".", ""), ("/abs", None), ("~/x", None),
    ("../outside", None), ("missing", None), ("file.txt", None), ("escape", None), ("inner", "src"),
])
def test_server_roots(store, project, tmp_path, value, stored):
    (tmp_path / "proj" / "file.txt").write_text("x")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "proj" / "escape").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "proj" / "inner").symlink_to(tmp_path / "proj" / "src")
    store.set_lsp_server_root_rel(project, "clangd", "src")
    assert store.set_lsp_server_root_rel(project, "clangd", value) is (stored is not None)
    assert store.get_lsp_server_root_rel(project, "clangd") == ("src" if stored is None else stored)


def test_language_servers_without_a_usable_sidecar(store, project, failing_open):
    failing_open()
    assert [store.get_lsp_enabled(project), store.set_lsp_enabled(project, True),
            store.get_lsp_server_enabled(project, "pyright"), store.set_lsp_server_enabled(project, "pyright", True),
            store.get_lsp_server_root_rel(project, "pyright"), store.set_lsp_server_root_rel(project, "pyright", "src"),
            store.get_lsp_pyright_config_mode(project), store.set_lsp_pyright_config_mode(project, "x"),
            store.get_lsp_state_payload(project)] == [False, False, False, False, "", False, "root", False,
                                                      _default_lsp_state_payload()]


def test_wrong_sidecar_answers_count_as_failures(store, project, monkeypatch):
    monkeypatch.setattr(ProjectSidecar, "get_lsp_enabled", lambda self: 1)
    monkeypatch.setattr(ProjectSidecar, "get_lsp_pyright_config_mode", lambda self: "")
    monkeypatch.setattr(ProjectSidecar, "set_lsp_enabled", lambda self, enabled: "yes")
    assert store.get_lsp_enabled(project) is False and store.get_lsp_pyright_config_mode(project) == "root"
    assert store.set_lsp_enabled(project, True) is False and not ProjectSidecar.get_sidecar_path(project).exists()
    assert [store.get_lsp_enabled(""), store.get_diff_base(""), store.get_diff_base(None)] == [False, "HEAD", "HEAD"]


def test_the_diff_base(store, project, tmp_path, broken_sidecars, capsys, monkeypatch):
    assert store.set_diff_base(project, "  main  ") == "main" and store.get_diff_base(project) == "main"
    assert store.list_projects()[0]["path"] == project
    for blank in (None, "", "   "):
        assert store.set_diff_base(project, blank) == "HEAD"
    store.set_diff_base(project, "v1")
    assert on_disk(store)["projects"][project]["diff_base"] == "v1" == sidecar_file(project)["diff_base"]
    broken = str(tmp_path / "second")
    os.rename(tmp_path / "data" / "code_zov" / "projects", tmp_path / "saved-projects")
    broken_sidecars()
    monkeypatch.setattr(ProjectSidecar, "get_diff_base", lambda self: None)  # unusable answer
    assert store.set_diff_base(broken, "dev") == "dev" and store.get_diff_base(broken) == "dev"
    assert store.get_diff_base(str(tmp_path / "never")) == "HEAD"


def test_diff_base_debug_lines(store, project, monkeypatch, capsys, failing_open):
    from app.apps.code_zov import history_store

    monkeypatch.setattr(history_store, "_HISTORY_DEBUG", True)
    store.set_diff_base(project, "it's")
    store.get_diff_base(project)
    failing_open()
    store.get_diff_base(project)
    store.get_diff_base("/nowhere")
    lines = [line.split("] ", 1)[1] for line in capsys.readouterr().out.splitlines()]
    assert lines == [f"[HistoryStore] set_diff_base project='{project}' ref='it\\'s'",
                     f"[HistoryStore] get_diff_base (sidecar) found 'it\\'s' for '{project}'",
                     f"[HistoryStore] get_diff_base (history) found 'it\\'s' for '{project}'",
                     "[HistoryStore] get_diff_base entry NOT FOUND for '/nowhere'"]


def test_a_project_in_use_keeps_its_sidecar_between_calls_and_still_sees_a_write_from_outside(store, project):
    target = os.path.join(project, "a.txt")
    assert store.advance_document_revision(project, target) == 1
    kept = weakref.ref(ProjectSidecar.load_or_create(project))
    gc.collect()
    assert kept() is not None  # the next call reads no file
    assert store.advance_document_revision(project, target) == 2
    document = sidecar_file(project)
    document["document_revisions"][target] = 17
    ProjectSidecar.get_sidecar_path(project).write_text(json.dumps(document))  # another process's write
    assert store.get_document_revision(project, target) == 17
    assert store.advance_document_revision(project, target) == 18


def test_a_payload_handed_out_is_the_callers_own(store, project):
    payload = store.get_lsp_state_payload(project)
    payload["lspKotlinAndroidVariants"].append("x")
    assert store.get_lsp_state_payload(project)["lspKotlinAndroidVariants"] == []
