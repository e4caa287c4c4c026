"""`history.json`: tolerant loading, whole-file saving through history.tmp, path normalisation and
the shared helpers of the history store."""

import datetime
import importlib
import json

import pytest

from app.apps.code_zov import history_store
from app.apps.code_zov.history_store import HistoryStore

SIX = ["recent_projects", "projects", "active_project", "session_state", "session_cache", "terminal_shell_id"]


def save(store):
    with store._lock:
        store._save_locked()


def test_without_a_file_the_defaults_hold_and_nothing_is_written(tmp_path):
    path = tmp_path / "data" / "history.json"
    store = HistoryStore(path)
    assert store.path == path and path.parent.is_dir() and not path.exists()
    assert store.dump_raw() == {"recent_projects": [], "projects": {}, "active_project": None, "session_state": {},
                                "session_cache": {}, "terminal_shell_id": None}
    assert store.get_active_project() is None


@pytest.mark.parametrize("content", [b"  \n\t", b"[]", b"{not json", b"\xff\xfe{}", b"42"])
def test_unusable_files_give_the_defaults(tmp_path, content):
    path = tmp_path / "history.json"
    path.write_bytes(content)
    assert list(HistoryStore(path).dump_raw().values()) == [[], {}, None, {}, {}, None]


def test_a_directory_in_place_of_the_file_gives_the_defaults_and_is_moved_aside_at_the_first_change(tmp_path):
    path = tmp_path / "history.json"
    path.mkdir()
    (path / "inside").write_text("kept")
    store = HistoryStore(path)
    assert store.get_active_project() is None
    store.set_active_project(str(tmp_path / "p"))
    aside = [p for p in tmp_path.iterdir() if p.name.startswith("history.json.unreadable-")]
    assert len(aside) == 1 and (aside[0] / "inside").read_text() == "kept"
    assert json.loads(path.read_text())["active_project"] == str(tmp_path / "p")
    assert not (tmp_path / "history.tmp").exists()


def test_loading_coerces_members(tmp_path):
    path = tmp_path / "history.json"
    entries = [{"path": f"/p{n}", "label": f"p{n}", "opened_at": "t"} for n in range(20)]
    path.write_text(json.dumps({
        "recent_projects": [5, {}, *entries[:2], "x"],
        "projects": {"/a": "text", "/b": {"files": [], "diff_base": "main"}, "/c": {"last_file": None}},
        "active_project": 7,
        "session_state": [1],
        "session_cache": {"k": {"updated_at": "u", "big": "x" * 10}, "j": {"other": 1}},
        "terminal_shell_id": {"any": "json"},
        "extra": "dropped",
    }))
    store = HistoryStore(path)
    raw = store.dump_raw()
    assert raw["recent_projects"] == entries[:2]
    assert raw["projects"] == {"/a": {"diff_base": "HEAD"}, "/b": {"files": [], "diff_base": "main"},
                               "/c": {"last_file": None, "diff_base": "HEAD"}}
    assert raw["session_state"] == {} and raw["terminal_shell_id"] == {"any": "json"}
    assert raw["session_cache"]["k"]["big"] == "x" * 10  # in full in memory
    assert store.get_active_project() is None  # a number is no path
    save(store)
    text = path.read_text(encoding="utf-8")
    saved = json.loads(text)
    assert list(saved) == SIX
    assert saved["session_cache"] == {"k": {"updated_at": "u"}, "j": {"updated_at": None}}
    assert saved["projects"]["/a"] == {"diff_base": "HEAD"}
    assert store.dump_raw()["session_cache"]["k"]["big"] == "x" * 10
    assert not (tmp_path / "history.tmp").exists()


def test_the_saved_text(tmp_path):
    path = tmp_path / "history.json"
    path.write_text(json.dumps({"active_project": "/home/é/projét", "recent_projects": []}))
    store = HistoryStore(path)
    save(store)
    text = path.read_text(encoding="utf-8")
    assert text == json.dumps(store.dump_raw(), indent=2, ensure_ascii=False)
    assert text.endswith("}") and "projét" in text and '"recent_projects": [],' in text
    assert text.splitlines()[1] == '  "recent_projects": [],'
    assert store.get_active_project() == "/home/é/projét"


def test_normalising_project_paths(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    store = HistoryStore(tmp_path / "history.json")
    assert store._normalize_project_path("~/p/../q/") == str(tmp_path / "home" / "q")
    assert store._normalize_project_path("rel") == str(tmp_path / "rel")
    assert store._normalize_project_path("//srv//x") == "//srv/x"
    assert store._normalize_project_path("/a/./b/../../..") == "/"
    assert store._normalize_project_path(" /x") == str(tmp_path / " " / "x")
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert store._normalize_project_path(str(tmp_path / "link")) == str(tmp_path / "link")  # links stay


def test_helpers():
    assert history_store._as_dict({"a": 1, 2: "b"}) == {"a": 1}
    assert history_store._as_dict([1]) == {}
    assert history_store._as_project_map({"a": 1, "b": {"c": 2}}) == {"a": {}, "b": {"c": 2}}
    assert history_store._as_entry_list([1, {}, {"a": 1}, {3: 4}]) == [{"a": 1}]
    assert history_store._as_str(1) is None and history_store._as_str("x") == "x"
    stamp = history_store._utc_timestamp()
    assert stamp.endswith("Z") and "T" in stamp
    parsed = datetime.datetime.strptime(stamp.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f" if "." in stamp else "%Y-%m-%dT%H:%M:%S")
    assert abs((datetime.datetime.utcnow() - parsed).total_seconds()) < 60
    assert len(history_store._debug_timestamp()) == len("12:34:56.789")


def test_a_whole_second_has_no_fraction(monkeypatch):
    class Frozen(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime.datetime(2024, 5, 6, 7, 8, 9, 0, tzinfo=tz)

    monkeypatch.setattr(history_store.datetime, "datetime", Frozen)
    assert history_store._utc_timestamp() == "2024-05-06T07:08:09Z"


@pytest.mark.parametrize("value, on", [(" TRUE ", True), ("on", True), ("2", False), ("enabled", False)])
def test_the_debug_switch(monkeypatch, capsys, value, on):
    monkeypatch.setenv("ZOV_HISTORY_DEBUG", value)
    module = importlib.reload(history_store)
    try:
        module._history_debug("[HISTORY_STORE] hello")
        assert capsys.readouterr().out == ("[HISTORY_STORE] hello\n" if on else "")
    finally:
        monkeypatch.delenv("ZOV_HISTORY_DEBUG")
        importlib.reload(history_store)
