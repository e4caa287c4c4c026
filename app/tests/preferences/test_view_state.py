"""The editor view state from the real preferences and history stores, and the view commands on
recording editors."""

import pytest

from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_backend_services.editor_routes_service import (
    VIEW_STATE_KEYS, build_view_state_dict, handle_jump_to_line, handle_set_minimap_mode, handle_set_read_only,
    handle_toggle_color_picker)
from app.apps.code_zov.preferences_store import DEFAULT_EDITOR_PREFS, PreferencesStore
from app.tests.preferences.editors import RecordingEditor

DEFAULT_LSP = {"enableLsp": False, "enableLspPyright": False, "enableLspTypescript": False, "enableLspClangd": False,
               "enableLspKotlin": False, "enableLspKotlinAndroid": False, "lspPyrightConfigMode": "root"}


class Prefs:
    def __init__(self, answer):
        self.answer = answer

    def get_preferences(self):
        return self.answer


@pytest.fixture
def stores(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    return HistoryStore(tmp_path / "data" / "history.json"), PreferencesStore(tmp_path / "config" / "preferences.json")


def view_state(prefs, active=lambda: None, root=lambda: "", lsp=None):
    return build_view_state_dict(preferences_store=prefs, active_project=active, project_root=root,
                                 get_lsp_state_payload=lsp or (lambda path: {}))


def test_the_stored_editor_section_and_the_projects_lsp_state(stores, tmp_path):
    history, preferences = stores
    project = tmp_path / "proj"
    project.mkdir()
    history.set_active_project(str(project))
    history.set_lsp_enabled(str(project), True)
    state = build_view_state_dict(preferences_store=preferences, active_project=history.get_active_project,
                                  project_root=lambda: "", get_lsp_state_payload=history.get_lsp_state_payload)
    assert list(state)[:19] == list(VIEW_STATE_KEYS)
    assert {key: state[key] for key in VIEW_STATE_KEYS} == {key: DEFAULT_EDITOR_PREFS[key] for key in VIEW_STATE_KEYS}
    lsp = {key: value for key, value in state.items() if key not in VIEW_STATE_KEYS}
    assert lsp == history.get_lsp_state_payload(str(project)) and lsp["enableLsp"] is True and len(lsp) == 15


@pytest.mark.parametrize("prefs, active, root, lsp, editor, expected_lsp", [
    ({"ui": {}}, lambda: None, lambda: "", None, {}, DEFAULT_LSP),
    ({"editor": [1]}, lambda: None, lambda: "", None, {}, DEFAULT_LSP),
    ({"editor": {"theme": "nord", "x": 1}}, lambda: 5, lambda: "/p", None, {"theme": "nord"}, DEFAULT_LSP),
    ({"editor": {}}, lambda: "/p", lambda: "", lambda p: {"enableLsp": True}, {}, {"enableLsp": True}),
    ({"editor": {}}, lambda: None, lambda: "/root", lambda p: {"root": p}, {}, {"root": "/root"}),
    ({"editor": {}}, lambda: "/p", lambda: "", lambda p: {1: True}, {}, DEFAULT_LSP),
    ({"editor": {}}, lambda: "/p", lambda: "", lambda p: 1 / 0, {}, DEFAULT_LSP),
])
def test_missing_keys_are_none_and_a_failing_lsp_read_keeps_the_default(prefs, active, root, lsp, editor, expected_lsp):
    state = view_state(Prefs(prefs), active, root, lsp)
    assert state == {**{key: editor.get(key) for key in VIEW_STATE_KEYS}, **expected_lsp}


def test_preferences_that_are_no_map_are_raised():
    with pytest.raises(TypeError):
        view_state(Prefs([]))


@pytest.mark.parametrize("data, line, focus, top, scroll_y", [
    ({"line": " 42 "}, 42, True, False, None),
    ({"line": 12.5}, 1, True, False, None),
    ({"line": None}, 1, True, False, None),
    ({}, 1, True, False, None),
    ({"line": True, "focus": 0}, 1, False, False, None),
    ({"line": 3, "scrollToTop": True, "scroll_y": " 80 "}, 3, True, True, None),
    ({"line": 3, "scroll_y": " 80 "}, 3, True, False, "80"),
    ({"line": 3, "scroll_y": "", "scrollY": "7"}, 3, True, False, "7"),
])
@pytest.mark.usefixtures("traces")
def test_jump_to_line(data, line, focus, top, scroll_y, capfd):
    first, primary = RecordingEditor("first"), RecordingEditor("primary")
    answer = handle_jump_to_line(data, editors=[first, primary], primary=primary)
    assert answer == {"ok": True, "line": line, "focus": focus, "scroll_to_top": top, "scroll_y": scroll_y}
    kwargs = [("scroll_to_top", top), ("scroll_y", scroll_y)]
    assert first.calls == [("jump_to_line", line, ("focus", False), *kwargs)]
    assert primary.calls == [("jump_to_line", line, ("focus", focus), *kwargs)]
    assert f"[JUMP_TO_LINE] Scrolling to line {line}, scroll_to_top={top}, scroll_y={scroll_y}" in capfd.readouterr().err


def test_jump_refusals_and_a_failing_editor(capfd):
    editor = RecordingEditor()
    assert handle_jump_to_line({"line": 2}, editors=[], primary=editor) == {"ok": False, "error": "Editor not ready"}
    assert handle_jump_to_line({"line": 2}, editors=[editor], primary=None) == {"ok": False, "error": "Editor not ready"}
    assert handle_jump_to_line({"line": "4a"}, editors=[editor], primary=editor) == \
        {"ok": False, "error": "Invalid line number"}
    assert editor.calls == [] and "JUMP_TO_LINE" not in capfd.readouterr().err
    broken, second = RecordingEditor("broken", fail={"jump_to_line"}), RecordingEditor("second")
    assert handle_jump_to_line({"line": 9}, editors=[broken, second], primary=second)["ok"] is True
    assert second.calls and "[JUMP_TO_LINE] Failed: broken cannot jump_to_line" in capfd.readouterr().err


def test_the_small_commands_pass_their_values_on():
    editor = RecordingEditor()
    assert handle_set_minimap_mode(editor, {"mode": 3}) == {"ok": True, "mode": "off"}
    assert handle_set_minimap_mode(editor, {}) == {"ok": True, "mode": "off"}
    assert handle_toggle_color_picker(editor, {"enabled": "yes"}) == {"ok": True, "enabled": "yes"}
    assert handle_set_read_only(editor, {}) == {"ok": True, "readonly": False}
    assert editor.calls == [("set_minimap_mode", "off"), ("set_minimap_mode", "off"),
                            ("toggle_color_picker", "yes"), ("set_read_only", False)]
