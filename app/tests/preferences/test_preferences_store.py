"""`preferences.json` on real files: created with defaults, migrated once, read and updated afresh
under the store's mutex, broken files reported and never replaced; and the intelligence state file
beside it, shared between processes."""

import json
import math
import os
import subprocess
import textwrap

import pytest

from app.apps.code_zov.intelligence_state import IntelligenceState, IntelligenceStateStore
from app.apps.code_zov.preferences_store import (
    DEFAULT_EDITOR_PREFS, DEFAULT_UI_PREFS, PreferencesStore, validate_cursor_style, validate_font_scale)
from app.tests.worker_core.support import PYTHON, ROOT


@pytest.fixture
def path(tmp_path):
    return tmp_path / "config" / "preferences.json"


def write(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(value if isinstance(value, str) else json.dumps(value))


def test_a_missing_file_is_created_with_defaults(path, capfd):
    store = PreferencesStore(path)
    data = json.loads(path.read_text())
    assert list(data) == ["editor", "ui", "projects"] and len(data["editor"]) == 23 and len(data["ui"]) == 8
    assert "webWorkersEnabled" not in data["ui"] and data["projects"] == {}
    assert path.read_bytes() == json.dumps(data, indent=2, ensure_ascii=False).encode() and not path.read_text().endswith("\n")
    assert f"[PREFS] Created preference file with defaults: {path}" in capfd.readouterr().err
    assert sorted(p.name for p in path.parent.iterdir()) == ["intelligence.json", "intelligence.lock", "preferences.json"]
    prefs = store.get_preferences()
    assert prefs == {"editor": DEFAULT_EDITOR_PREFS, "ui": DEFAULT_UI_PREFS, "project": {}}


def test_an_older_file_is_migrated_once(path, capfd):
    write(path, {"editor": {"theme": "cm6-dark", "trackAgentEdits": True, "cursorStyle": "Block", "fontScale": 0.9,
                            "mine": 1},
                 "ui": {"webWorkersEnabled": True}, "codeServerInstallation": {"installed": True}, "extra": [1]})
    store = PreferencesStore(path)
    data = json.loads(path.read_text())
    assert list(data) == ["editor", "ui", "extra"]
    editor = data["editor"]
    assert editor["theme"] == "github-dark" and "trackAgentEdits" not in editor and editor["cursorStyle"] == "line"
    assert editor["fontScale"] == 0.9 and editor["mine"] == 1 and list(editor)[:4] == ["theme", "cursorStyle", "fontScale", "mine"]
    assert list(data["ui"]) == [k for k in DEFAULT_UI_PREFS if k != "webWorkersEnabled"]
    assert "[PREFS] Migrating preferences with new defaults" in capfd.readouterr().err
    # The legacy flag moved to the intelligence state first, which forgot the installation.
    assert store.intelligence_state.read() == IntelligenceState(True, {"installed": False})
    assert store.get_preferences()["ui"]["webWorkersEnabled"] is True
    inode = path.stat().st_ino
    PreferencesStore(path)
    assert path.stat().st_ino == inode  # a compliant file is left as it is
    assert "Migrating" not in capfd.readouterr().err


@pytest.mark.parametrize("content, message", [
    ("   \n", "Preference file is empty: {path}"),
    ("[1]", "Preference file is not a dict: {path}"),
    ("{broken", "Preference file has invalid JSON: {path}: Expecting property name"),
    ("\ufeff{}", "Preference file has invalid JSON: {path}: Unexpected UTF-8 BOM"),
])
def test_broken_files_are_reported_and_kept(path, content, message):
    write(path.parent / "intelligence.json", {"version": 1, "webWorkersEnabled": False, "codeServerInstallation": None})
    write(path, content)
    store = PreferencesStore(path)
    for call in (store.get_preferences, lambda: store.update_preferences(editor={"wordWrap": True})):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).startswith(message.format(path=path))
    assert path.read_text() == content


def test_without_an_intelligence_state_a_broken_file_fails_the_construction(path):
    write(path, "{broken")
    with pytest.raises(ValueError):
        PreferencesStore(path)
    assert path.read_text() == "{broken" and not (path.parent / "intelligence.json").exists()


def test_a_file_that_cannot_be_created_fails_the_construction(path, capfd):
    (path.parent / "preferences.tmp").mkdir(parents=True)  # the temporary file's place is taken
    (path.parent / "preferences.tmp" / "x").write_text("x")
    with pytest.raises(RuntimeError, match=f"Cannot initialize preferences at {path}: "):
        PreferencesStore(path)
    assert "[PREFS] FATAL: Cannot create preference file: " in capfd.readouterr().err
    assert not path.exists()


@pytest.mark.usefixtures("traces")
def test_reads_and_updates(path, capfd):
    store = PreferencesStore(path)
    assert store.get_preferences("") ["project"] == {}
    assert store.get_preferences("/p")["project"] == {"path": "/p", "last_file": None}
    inode = path.stat().st_ino
    result = store.update_preferences(editor={"wordWrap": True, "unknown": 1, "fontScale": 9})
    assert result["editor"]["wordWrap"] is True and result["editor"]["fontScale"] == 9 and "unknown" not in result["editor"]
    assert path.stat().st_ino != inode and f"[PREFS] Writing preferences to {path}" in capfd.readouterr().err
    result = store.update_preferences(ui={"webWorkersEnabled": True, "gitIndicators": False})
    assert result["ui"]["webWorkersEnabled"] is True and result["ui"]["gitIndicators"] is False
    assert "webWorkersEnabled" not in json.loads(path.read_text())["ui"]
    assert json.loads((path.parent / "intelligence.json").read_text())["webWorkersEnabled"] is True
    assert store.update_preferences(project={"path": "/p", "last_file": "/p/a"})["project"] == {"path": "/p", "last_file": "/p/a"}
    assert store.update_preferences(project={"path": "/p"})["project"]["last_file"] == "/p/a"
    assert store.update_preferences(project={"path": "/p", "last_file": ""})["project"]["last_file"] is None
    before = path.read_bytes()
    for bad, message in (({"project": {"last_file": "x"}}, "project.path is required when updating project preferences"),
                         ({"ui": {"webWorkersEnabled": "yes", "gitIndicators": True}}, "webWorkersEnabled must be a boolean"),
                         ({"project": {"path": ""}, "ui": {"webWorkersEnabled": "no"}}, "project.path is required")):
        with pytest.raises(ValueError, match=message):
            store.update_preferences(**bad)
    assert path.read_bytes() == before
    plain = store.update_preferences()
    assert plain["project"] == {} and plain["editor"]["wordWrap"] is True
    by_hand = json.loads(path.read_text())
    by_hand["editor"]["theme"] = "nord"
    path.write_text(json.dumps(by_hand))
    assert store.get_preferences()["editor"]["theme"] == "nord"  # no copy in memory
    copy = store.get_preferences()
    copy["editor"]["theme"] = "changed"
    assert store.get_preferences()["editor"]["theme"] == "nord"


def test_installation_records(path):
    store = PreferencesStore(path)
    assert store.get_code_server_installation() is None
    store.set_code_server_installation({"installed": True, "version": "4.130.0", "layout": "standalone"})
    assert store.get_code_server_installation()["layout"] == "standalone"
    with pytest.raises(TypeError):
        store.set_code_server_installation(["x"])


@pytest.mark.parametrize("scale, expected", [(0.85, 0.85), (0.9, 0.85), (0.95, 1.0), (0.5, 0.7), (2.0, 1.0),
                                             (math.nan, 0.7), (math.inf, 0.7)])
def test_font_scales(scale, expected):
    assert validate_font_scale(scale) == expected


@pytest.mark.parametrize("value, expected", [("block-outline", "block-outline"), ("block", "block"), ("Block", "line"),
                                             (3, "line"), (None, "line")])
def test_cursor_styles(value, expected):
    assert validate_cursor_style(value) == expected


# ------------------------------------------------------------------------------ intelligence state

def test_the_state_file_and_its_migration(tmp_path):
    store = IntelligenceStateStore(tmp_path / "preferences.json")
    assert store.read() == IntelligenceState(False, None)
    assert (tmp_path / "intelligence.json").read_bytes() == b'{"version": 1, "webWorkersEnabled": false, "codeServerInstallation": null}'
    assert (tmp_path / "intelligence.lock").exists()
    other = IntelligenceStateStore(tmp_path / "prefs.json")
    assert other.path == tmp_path / "prefs.intelligence.json"
    write(tmp_path / "prefs.json", {"ui": {"webWorkersEnabled": "true"}, "codeServerInstallation": {"installed": True, "é": "ü"}})
    assert other.read() == IntelligenceState(False, {"installed": True, "é": "ü"})
    assert b"\\u00e9" in other.path.read_bytes() and (tmp_path / "prefs.intelligence.lock").exists()
    for legacy in ({"ui": None}, [1]):
        write(tmp_path / "l.json", legacy)
        with pytest.raises(ValueError, match="Expected a JSON object"):
            IntelligenceStateStore(tmp_path / "l.json").read()
        assert not (tmp_path / "l.intelligence.json").exists()


@pytest.mark.parametrize("content", ['{"version": 2, "webWorkersEnabled": false, "codeServerInstallation": null}',
                                     '{"version": 1, "webWorkersEnabled": false}',
                                     '{"version": 1, "webWorkersEnabled": 0, "codeServerInstallation": null}'])
def test_an_invalid_state_file_is_reported_and_kept(tmp_path, content):
    write(tmp_path / "intelligence.json", content)
    with pytest.raises(ValueError, match=f"Invalid intelligence state: {tmp_path / 'intelligence.json'}"):
        IntelligenceStateStore(tmp_path / "preferences.json").read()
    assert (tmp_path / "intelligence.json").read_text() == content


def test_changes_write_only_when_the_state_changes(tmp_path):
    store = IntelligenceStateStore(tmp_path / "preferences.json")
    store.set_code_server_installation({"installed": True, "version": "4.130.0"})
    mtime = store.path.stat().st_mtime_ns
    store.set_code_server_installation({"installed": True, "version": "4.130.0"})
    assert store.path.stat().st_mtime_ns == mtime
    store.set_web_workers_enabled(True)
    assert store.read() == IntelligenceState(True, {"installed": False})
    store.set_web_workers_enabled(False)
    assert store.read() == IntelligenceState(False, {"installed": False})


RACE = """
import sys
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
store = IntelligenceStateStore(sys.argv[1])
for n in range(150):
    if sys.argv[2] == "flag":
        store.set_web_workers_enabled(n % 2 == 0)
    else:
        store.set_code_server_installation({"installed": True, "n": n})
"""


def test_two_processes_share_the_state(tmp_path):
    legacy = tmp_path / "preferences.json"
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    children = [subprocess.Popen([PYTHON, "-c", textwrap.dedent(RACE), str(legacy), role], env=env,
                                 stderr=subprocess.PIPE) for role in ("flag", "installation")]
    for child in children:
        assert child.wait(60) == 0, child.stderr.read()
        child.stderr.close()
    document = json.loads((tmp_path / "intelligence.json").read_text())
    assert list(document) == ["version", "webWorkersEnabled", "codeServerInstallation"]
    assert document["webWorkersEnabled"] is False
    assert document["codeServerInstallation"] in ({"installed": True, "n": 149}, {"installed": False})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["intelligence.json", "intelligence.lock"]
