"""One editor preference change applied on the real preferences and history stores: the key table
(editor calls, what is written, the diff refresh), refusals, the side effects and the broadcast."""

import asyncio
import json

import pytest

from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import EditorServiceError
from app.apps.code_zov.monaco_editor.editor_backend_services.preferences_routes_service import handle_update_preference
from app.apps.code_zov.preferences_store import DEFAULT_EDITOR_PREFS, PreferencesStore
from app.tests.preferences.editors import RecordingEditor


class Harness:
    def __init__(self, tmp_path, *, current_file=None, active=True):
        self.project = tmp_path / "proj"
        self.project.mkdir(exist_ok=True)
        self.history = HistoryStore(tmp_path / "data" / "history.json")
        if active:
            self.history.set_active_project(str(self.project))
        self.preferences = PreferencesStore(tmp_path / "config" / "preferences.json")
        self.editors = [RecordingEditor("a"), RecordingEditor("b")]
        self.current_file = current_file
        self.events: list[tuple] = []
        self.diff = {"hunks": [{"h": 1}]}

    def stored(self):
        return json.loads(self.preferences.path.read_text())["editor"]

    def collect_diff(self, root, rel, base):
        self.events.append(("collect_diff", root, rel, base))
        if isinstance(self.diff, Exception):
            raise self.diff
        return self.diff

    def resolve_font_scale(self, value):
        if value not in (0.7, 0.85, 1.0, "1.0"):
            raise RuntimeError(f"Preference file x: fontScale {value!r} is not allowed")
        return float(value)

    def run(self, data, **overrides):
        deps = dict(
            editors=self.editors, preferences_store=self.preferences, history_store=self.history,
            get_project_root=lambda: "", get_current_file=lambda: self.current_file,
            resolve_font_scale=self.resolve_font_scale,
            normalize_rel_path=lambda root, path: self.events.append(("rel", root, path)) or "f.py",
            collect_diff=self.collect_diff, current_diff_base=lambda project: "HEAD",
            broadcast_cache_state=lambda *args, **kwargs: self.events.append(("cache", *args, sorted(kwargs.items()))),
            refresh_active_diffs=lambda: self.events.append(("refresh",)),
            build_view_state_dict=lambda: {"view": self.stored()},
            theme_map={"nord": "nordTheme", "plain": ""},
            emit_preferences_changed=lambda *args: self.events.append(("emit", *args)))
        deps.update(overrides)
        return asyncio.run(handle_update_preference(data, **deps))


def editor_calls(harness):
    assert harness.editors[0].calls == harness.editors[1].calls
    return harness.editors[0].calls


# key, value, editor calls before `update`, entries written, diff refresh requested
KEYS = [
    ("wordWrap", "on", [("set_line_wrapping", True)], {"wordWrap": "on"}, False),
    ("showShading", 0, [("set_zebra_stripes", False)], {"showShading": 0}, False),
    ("showIndentGuides", True, [("set_indent_guides", True)], {"showIndentGuides": True}, False),
    ("theme", "nord", [("set_theme", "nordTheme")], {"theme": "nord"}, False),
    ("theme", "unknown", [], {"theme": "unknown"}, False),
    ("theme", "plain", [], {"theme": "plain"}, False),
    ("fontScale", "1.0", [("set_font_scale", 1.0)], {"fontScale": 1.0}, False),
    ("cursorStyle", "block-outline", [], {"cursorStyle": "block-outline"}, False),
    ("colorPicker", [], [("toggle_color_picker", False)], {"colorPicker": []}, False),
    ("readOnly", 1, [("set_read_only", True)], {"readOnly": 1}, False),
    ("stickyScroll", "x", [("set_sticky_scroll", True)], {"stickyScroll": "x"}, False),
    ("showInlineDiffs", 1, [], {"showInlineDiffs": True, "showDraftDiffs": False}, True),
    ("showInlineDiffs", 0, [], {"showInlineDiffs": False}, True),
    ("showDraftDiffs", True, [], {"showDraftDiffs": True, "showInlineDiffs": False, "autoSave": False}, True),
    ("showDraftDiffs", False, [], {"showDraftDiffs": False}, True),
    ("autoSave", True, [], {"autoSave": True, "showDraftDiffs": False}, True),
    ("autoSave", False, [], {"autoSave": False}, True),
    ("trackAgentSidebarEdits", "yes", [], {"trackAgentSidebarEdits": True}, False),
    ("comparisonMode", "disk", [], {"showInlineDiffs": False, "showDraftDiffs": True, "autoSave": False}, True),
    ("comparisonMode", "commit", [], {"showInlineDiffs": True, "showDraftDiffs": False}, True),
    ("comparisonMode", "plain", [], {"showInlineDiffs": False, "showDraftDiffs": False}, True),
    ("kotlinLspPath", "/opt/k", [], {"kotlinLspPath": "/opt/k"}, False),
]


@pytest.mark.parametrize("key, value, calls, written, refresh", KEYS)
def test_the_key_table(tmp_path, key, value, calls, written, refresh):
    harness = Harness(tmp_path)
    # The opposite diff flags stored first, so that the exclusions show in the file.
    harness.preferences.update_preferences(editor={"showInlineDiffs": True, "showDraftDiffs": True, "autoSave": True})
    before = harness.stored()
    answer = harness.run({"key": key, "value": value})
    assert editor_calls(harness) == calls + [("update",)]
    after = harness.stored()
    assert {k: v for k, v in after.items() if before.get(k) != v or k in written} == written
    assert "comparisonMode" not in after
    assert (("refresh",) in harness.events) is refresh
    assert answer == {"ok": True, "data": {"view": after}}
    emitted = [event for event in harness.events if event[0] == "emit"]
    expected_value = harness_value(key, value, written)
    assert emitted == [("emit", str(harness.project.resolve()), key, expected_value, {"view": after},
                        harness.preferences.get_preferences(str(harness.project.resolve())), None)]


def harness_value(key, value, written):
    if key in ("showInlineDiffs", "showDraftDiffs", "autoSave", "trackAgentSidebarEdits"):
        return bool(value)
    if key == "fontScale":
        return written["fontScale"]
    return value


def test_show_minimap_is_an_attribute(tmp_path):
    harness = Harness(tmp_path)
    harness.run({"key": "showMinimap", "value": "on"})
    assert [editor.show_minimap for editor in harness.editors] == [True, True]
    assert harness.stored()["showMinimap"] == "on"


@pytest.mark.parametrize("data, kind, detail, updated", [
    ({}, "invalid", "key is required", False),
    ({"key": 5, "value": 1}, "invalid", "key is required", False),
    ({"key": "wordwrap", "value": 1}, "invalid", "Invalid preference key: wordwrap", False),
    ({"key": "cursorStyle", "value": "bar"}, "invalid", "Unsupported cursor style: 'bar'", False),
    ({"key": "cursorStyle", "value": 3}, "invalid", "Unsupported cursor style: 3", False),
    ({"key": "fontScale", "value": 2}, "invalid", "Preference file x: fontScale 2 is not allowed", False),
    ({"key": "comparisonMode", "value": "both"}, "invalid", "Invalid comparison mode", True),
])
def test_refusals_write_nothing(tmp_path, capfd, data, kind, detail, updated):
    harness = Harness(tmp_path)
    before = harness.preferences.path.read_bytes()
    with pytest.raises(EditorServiceError) as refused:
        harness.run(data)
    assert (refused.value.kind, refused.value.detail) == (kind, detail)
    assert harness.preferences.path.read_bytes() == before
    assert (("update",) in editor_calls(harness)) is updated
    assert not [event for event in harness.events if event[0] == "emit"]
    if data.get("key") in (None, 5, "wordwrap"):
        assert "[PREFERENCE]" not in capfd.readouterr().err


def test_a_failing_editor_or_store_is_internal_and_nothing_is_rolled_back(tmp_path, capfd):
    harness = Harness(tmp_path)
    harness.editors = [RecordingEditor("a"), RecordingEditor("b", fail={"set_zebra_stripes"})]
    with pytest.raises(EditorServiceError) as refused:
        harness.run({"key": "showShading", "value": True})
    assert (refused.value.kind, refused.value.detail) == ("internal", "Failed to apply preference: b cannot set_zebra_stripes")
    assert harness.editors[0].calls == [("set_zebra_stripes", True)]
    assert "[PREFERENCE] Failed to apply showShading=True: b cannot set_zebra_stripes" in capfd.readouterr().err
    harness.preferences.path.write_text("{")  # a broken file is reported, never replaced
    harness.editors = [RecordingEditor()]
    with pytest.raises(EditorServiceError) as refused:
        harness.run({"key": "readOnly", "value": True})
    assert refused.value.kind == "internal" and refused.value.detail.startswith("Failed to apply preference: ")
    assert harness.editors[0].calls == [("set_read_only", True), ("update",)]


@pytest.mark.usefixtures("traces")
def test_word_wrap_refreshes_the_inline_diff_only_when_it_is_shown(tmp_path, capfd):
    harness = Harness(tmp_path, current_file=str(tmp_path / "proj" / "f.py"))
    harness.run({"key": "wordWrap", "value": True})
    assert not [event for event in harness.events if event[0] == "collect_diff"]
    harness.preferences.update_preferences(editor={"showInlineDiffs": True})
    harness.editors = [RecordingEditor()]
    harness.run({"key": "wordWrap", "value": True})
    assert ("collect_diff", str(harness.project), "f.py", "HEAD") in harness.events
    assert harness.editors[0].calls == [("set_line_wrapping", True), ("set_diff_decorations", [{"h": 1}]), ("update",)]
    assert "[PREFERENCE] Refreshed diffs after word wrap enabled" in capfd.readouterr().err
    harness.diff = AttributeError("no diff collector")
    harness.editors = [RecordingEditor()]
    assert harness.run({"key": "wordWrap", "value": True})["ok"] is True
    assert "[PREFERENCE] Failed to refresh diffs: no diff collector" in capfd.readouterr().err
    assert harness.stored()["wordWrap"] is True


def test_autosave_clears_the_current_draft_and_announces_it_clean(tmp_path):
    current = str(tmp_path / "proj" / "f.py")
    harness = Harness(tmp_path, current_file=current)
    project = str(harness.project)
    harness.history.upsert_cached_document(project, current, "draft", "0" * 64, "run", "shell", "shell-run", 1, 2)
    assert harness.history.get_cached_document(project, current) is not None
    harness.run({"key": "autoSave", "value": True})
    assert harness.history.get_cached_document(project, current) is None
    assert ("cache", project, current, [("cache_entry", None), ("reason", "autosave_on"), ("state", "clean"),
                                        ("unsaved", False)]) in harness.events


def test_autosave_without_a_current_file_clears_nothing(tmp_path):
    harness = Harness(tmp_path)
    harness.run({"key": "autoSave", "value": True})
    assert not [event for event in harness.events if event[0] == "cache"]
    assert harness.stored()["autoSave"] is True and ("refresh",) in harness.events


@pytest.mark.parametrize("fault", ["emit", "active"])
def test_a_failing_broadcast_still_answers(tmp_path, fault):
    harness = Harness(tmp_path)
    overrides = {}
    if fault == "emit":
        overrides["emit_preferences_changed"] = lambda *args: 1 / 0
    else:
        harness.history.get_active_project = lambda: 1 / 0
    answer = harness.run({"key": "readOnly", "value": True}, **overrides)
    assert answer["ok"] is True and harness.stored()["readOnly"] is True


def test_no_project_no_broadcast_and_the_source_client(tmp_path):
    harness = Harness(tmp_path, active=False)
    harness.run({"key": "readOnly", "value": True, "hostui_client_id": "c1"})
    assert not [event for event in harness.events if event[0] == "emit"]
    harness = Harness(tmp_path)
    harness.run({"key": "readOnly", "value": True, "hostui_client_id": "c1"})
    harness.run({"key": "readOnly", "value": True, "hostui_client_id": 7})
    assert [event[-1] for event in harness.events if event[0] == "emit"] == ["c1", None]


def test_every_default_key_is_accepted(tmp_path):
    harness = Harness(tmp_path)
    harness.editors = []
    for key, value in DEFAULT_EDITOR_PREFS.items():
        assert harness.run({"key": key, "value": value})["ok"] is True
