"""What `history.json` holds when the store starts, on real files: only a missing file counts as
absent; a file that does not load gives the defaults and is moved aside, whole, at the first change."""

import json
import os

import pytest

from app.apps.code_zov.history_store import HistoryStore
from app.tests.history_store.support import as_nobody

DEFAULTS = {"recent_projects": [], "projects": {}, "active_project": None, "session_state": {},
            "session_cache": {}, "terminal_shell_id": None}


def aside_files(directory):
    return sorted(p for p in directory.iterdir() if p.name.startswith("history.json.unreadable-"))


@pytest.mark.parametrize("content", [b"", b"  \n\t", b"[]", b"{not json", b"\xff\xfe{}", b'"text"', b"null"])
def test_a_file_that_does_not_load_is_moved_aside_at_the_first_change(tmp_path, content, capfd):
    path = tmp_path / "history.json"
    path.write_bytes(content)
    store = HistoryStore(path)
    assert store.dump_raw() == DEFAULTS
    assert path.read_bytes() == content and aside_files(tmp_path) == []  # reading changes nothing
    store.touch_project(str(tmp_path / "p"))
    (aside,) = aside_files(tmp_path)
    assert aside.read_bytes() == content
    assert json.loads(path.read_text())["recent_projects"][0]["path"] == str(tmp_path / "p")
    assert capfd.readouterr().err.count("[HISTORY_STORE] unreadable file moved aside") == 1
    store.update_session_state({"a": 1})
    assert len(aside_files(tmp_path)) == 1  # once


def test_a_missing_file_is_absent_and_nothing_moves(tmp_path):
    store = HistoryStore(tmp_path / "history.json")
    store.set_active_project(str(tmp_path / "p"))
    assert aside_files(tmp_path) == [] and store.get_active_project() == str(tmp_path / "p")


def test_a_file_the_store_may_not_read(shared_dir):
    """Under another user the file cannot be opened: the defaults hold, and the first change moves
    it aside instead of overwriting it."""
    tmp_path = shared_dir
    path = tmp_path / "history.json"
    path.write_text(json.dumps({"active_project": "/precious"}))
    path.chmod(0o600)
    done = as_nobody(f"""
        import json
        from app.apps.code_zov.history_store import HistoryStore
        store = HistoryStore({str(path)!r})
        print(json.dumps(store.get_active_project()))
        store.set_active_project("/new")
    """, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "null"
    (aside,) = aside_files(tmp_path)
    assert json.loads(aside.read_text()) == {"active_project": "/precious"}
    assert json.loads(path.read_text())["active_project"] == "/new"


def test_when_the_file_cannot_be_moved_aside_saves_fail_and_it_stays(shared_dir):
    """A folder the store may not change: the bad file is neither moved nor overwritten."""
    tmp_path = shared_dir
    path = tmp_path / "history.json"
    path.write_bytes(b"{broken")
    path.chmod(0o644)
    store = HistoryStore(path)
    tmp_path.chmod(0o755)
    done = as_nobody(f"""
        from app.apps.code_zov.history_store import HistoryStore
        store = HistoryStore({str(path)!r})
        try:
            store.touch_project("/p")
        except OSError as error:
            print("failed", error.errno)
        print(store.get_active_project(), len(store.list_projects()))
    """, "/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["failed", "13", "None", "1"]  # the change stays in memory only
    assert path.read_bytes() == b"{broken" and aside_files(tmp_path) == []
    assert store.dump_raw() == DEFAULTS


def test_saved_bytes_are_the_plain_json_text_and_undecodable_names_read_back(tmp_path):
    path = tmp_path / "history.json"
    store = HistoryStore(path)
    odd = os.fsdecode(b"/srv/caf\xe9/\xff")  # not UTF-8: held as lone surrogates
    store.set_active_project("/home/é/projét")
    store.update_session_state({"note": "ünïcode ✓", "n": 1.5, "nested": {"list": [1, None, True]}})
    document = store.dump_raw()
    assert path.read_bytes() == json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8")
    store.touch_project(odd)
    store.set_active_project(odd)
    text = path.read_bytes().decode("utf-8")  # still UTF-8 throughout
    assert "\\udcff" in text and "projét" in text
    again = HistoryStore(path)
    assert again.get_active_project() == odd
    assert [entry["path"] for entry in again.list_projects()] == [odd, "/home/é/projét"]
    assert aside_files(tmp_path) == []


def test_normalising_with_links_other_users_and_no_home(tmp_path, monkeypatch):
    store = HistoryStore(tmp_path / "history.json")
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert store._normalize_project_path(str(tmp_path / "link" / "sub" / "..")) == str(tmp_path / "link")
    assert store._normalize_project_path("~root/x") == "/root/x"
    assert store._normalize_project_path("~no-such-user-here/x") == os.path.join(os.getcwd(), "~no-such-user-here/x")
    monkeypatch.delenv("HOME")
    assert store._normalize_project_path("~/x") == "/root/x"  # the user database's home
    monkeypatch.setenv("HOME", str(tmp_path / "h"))
    assert store._normalize_project_path("~") == str(tmp_path / "h")
    # File paths follow links; project keys do not.
    assert store._normalize_file_path(str(tmp_path / "link" / "f.py")) == str(tmp_path / "real" / "f.py")
    assert store._normalize_file_path("~/f") == str(tmp_path / "h" / "f")
