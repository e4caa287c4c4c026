"""One editor preference change: checked, applied to the open editors with its side effects, written
to the preferences store, and handed to the caller's broadcast with the new view state."""

import importlib
import os
from collections.abc import Callable
from typing import Any, Protocol

from app.apps.code_zov import preferences_store as preferences_module
from app.apps.code_zov.monaco_editor.editor_backend_services.outcomes import EditorServiceError
from app.libs.log_lines import log_line, trace_line

JsonMap = dict[str, Any]

COMPARISON_MODES = ("plain", "commit", "disk")
DIFF_DISPLAY_KEYS = frozenset({"showInlineDiffs", "showDraftDiffs", "autoSave", "comparisonMode"})
# Keys whose value is applied to every editor through one boolean operation.
_EDITOR_SWITCHES = {
    "showShading": "set_zebra_stripes",
    "showIndentGuides": "set_indent_guides",
    "colorPicker": "toggle_color_picker",
    "readOnly": "set_read_only",
    "stickyScroll": "set_sticky_scroll",
}
_BOOLEAN_VALUED = frozenset({"showInlineDiffs", "showDraftDiffs", "autoSave", "trackAgentSidebarEdits"})


class PreferencesStoreLike(Protocol):
    def get_preferences(self, project_path: str | None = None) -> JsonMap: ...

    def update_preferences(self, *, editor: JsonMap) -> JsonMap: ...


class HistoryStoreLike(Protocol):
    def get_active_project(self) -> str | None: ...

    def clear_cached_document(self, project_path: str, file_path: str) -> bool: ...


class BroadcastCacheStateFn(Protocol):
    def __call__(self, project_path: str | None, file_path: str | None, *, cache_entry: JsonMap | None = None,
                 reason: str = "update", state: str, unsaved: bool) -> None: ...


def _log(line: str) -> None:
    log_line(line, stderr=True)


def _trace(line: str) -> None:
    trace_line(line, stderr=True)


def _text_form(value: Any) -> str:
    return value if isinstance(value, str) else str(value)


def _debug_form(value: Any) -> str:
    return repr(value) if isinstance(value, str) else _text_form(value)


def _as_editor_prefs(preferences_store: PreferencesStoreLike) -> JsonMap:
    prefs = preferences_store.get_preferences()
    if not isinstance(prefs, dict):
        raise TypeError("preferences must be a map")
    editor = prefs.get("editor")
    return editor if isinstance(editor, dict) else {}


def _each_editor(editors: list, operation: str, *args: Any) -> None:
    for editor in editors:
        answer = getattr(editor, operation)(*args)
        if answer is not None:
            raise TypeError(f"{operation} answered {type(answer).__name__}, expected nothing")


def _project_path(history_store: HistoryStoreLike, get_project_root: Callable[[], Any]) -> str:
    active = history_store.get_active_project()
    return active if isinstance(active, str) and active else str(get_project_root())


def _resolved_project(project_path: str) -> str:
    if not project_path:
        return ""
    return os.path.realpath(os.path.abspath(os.path.expanduser(project_path)))


def _refresh_diffs_after_word_wrap(value: Any, deps: JsonMap, stored_editor: Callable[[], JsonMap]) -> None:
    current_file = deps["get_current_file"]()
    if not (value and isinstance(current_file, str) and current_file and stored_editor().get("showInlineDiffs")):
        return
    project_path = _project_path(deps["history_store"], deps["get_project_root"])
    if not project_path:
        return
    try:
        root = os.path.expanduser(project_path)
        rel_path = deps["normalize_rel_path"](root, current_file)
        base = deps["current_diff_base"](project_path)
        if not isinstance(base, str):
            raise TypeError("diff base must be text")
        diff = deps["collect_diff"](root, rel_path, base)
        if not isinstance(diff, dict):
            raise TypeError("diff must be a map")
        hunks = diff.get("hunks")
        _each_editor(deps["editors"], "set_diff_decorations", hunks if isinstance(hunks, list) else [])
        _trace("[PREFERENCE] Refreshed diffs after word wrap enabled")
    except Exception as error:
        _log(f"[PREFERENCE] Failed to refresh diffs: {error}")


def _clear_draft_for_autosave(value: Any, deps: JsonMap) -> None:
    project_path = _project_path(deps["history_store"], deps["get_project_root"])
    current_file = deps["get_current_file"]()
    if not (value and project_path and current_file):
        return
    try:
        notify = importlib.import_module(
            "app.apps.code_zov.explorer.services.runtime_notifications").notify_draft_state_changed
        deps["history_store"].clear_cached_document(project_path, current_file)
        notify(project_path)
    except Exception as error:
        _log(f"[PREFERENCE] Failed to clear cache on autosave enable: {error}")
    # Announced whether or not the draft could be cleared.
    deps["broadcast_cache_state"](project_path, current_file, state="clean", unsaved=False, cache_entry=None,
                                  reason="autosave_on")


def _apply_key(key: str, value: Any, deps: JsonMap, stored_editor: Callable[[], JsonMap]) -> Any:
    """The key's own step; answers the value the later steps use."""
    editors = deps["editors"]
    if key == "wordWrap":
        _each_editor(editors, "set_line_wrapping", bool(value))
        _refresh_diffs_after_word_wrap(value, deps, stored_editor)
    elif key in _EDITOR_SWITCHES:
        _each_editor(editors, _EDITOR_SWITCHES[key], bool(value))
    elif key == "theme":
        value = _text_form(value)
        theme = deps["theme_map"].get(value)
        if isinstance(theme, str) and theme:
            _each_editor(editors, "set_theme", theme)
    elif key == "fontScale":
        try:
            value = deps["resolve_font_scale"](value)
        except Exception as error:
            raise EditorServiceError(kind="invalid", detail=str(error)) from error
        _each_editor(editors, "set_font_scale", value)
    elif key == "cursorStyle":
        if preferences_module.validate_cursor_style(value) != value:
            raise EditorServiceError(kind="invalid", detail=f"Unsupported cursor style: {_debug_form(value)}")
    elif key == "showMinimap":
        for editor in editors:
            editor.show_minimap = bool(value)
    elif key == "autoSave":
        _clear_draft_for_autosave(value, deps)
    elif key == "trackAgentSidebarEdits":
        _trace(f"[editor_app] trackAgentSidebarEdits set to {bool(value)}")
    if key in _BOOLEAN_VALUED:
        value = bool(value)
    return value


def _editor_updates(key: str, value: Any) -> JsonMap:
    if key == "comparisonMode":
        if value not in COMPARISON_MODES:
            raise EditorServiceError(kind="invalid", detail="Invalid comparison mode")
        updates = {"showInlineDiffs": value == "commit", "showDraftDiffs": value == "disk"}
        if value == "disk":
            updates["autoSave"] = False
        return updates
    updates = {key: value}
    if key == "showInlineDiffs" and value:
        updates["showDraftDiffs"] = False
    elif key == "showDraftDiffs" and value:
        updates.update(showInlineDiffs=False, autoSave=False)
    elif key == "autoSave" and value:
        updates["showDraftDiffs"] = False
    return updates


def _broadcast(key: str, value: Any, view_state: JsonMap, source_client: str | None, deps: JsonMap) -> None:
    try:
        proj_norm = _resolved_project(_project_path(deps["history_store"], deps["get_project_root"]))
        if proj_norm:
            preferences = deps["preferences_store"].get_preferences(proj_norm)
            if not isinstance(preferences, dict):
                raise TypeError("preferences must be a map")
            deps["emit_preferences_changed"](proj_norm, key, value, view_state, preferences, source_client)
    except Exception:
        pass  # the change is stored; a lost announcement does not undo it


async def handle_update_preference(
    data: JsonMap, *, editors: list, preferences_store: PreferencesStoreLike, history_store: HistoryStoreLike,
    get_project_root: Callable[[], Any], get_current_file: Callable[[], str | None],
    resolve_font_scale: Callable[[Any], float], normalize_rel_path: Callable[[Any, str], str],
    collect_diff: Callable[[Any, str, str], JsonMap], current_diff_base: Callable[[str], str],
    broadcast_cache_state: BroadcastCacheStateFn, refresh_active_diffs: Callable[[], None],
    build_view_state_dict: Callable[[], JsonMap], theme_map: dict, emit_preferences_changed: Callable[..., None],
) -> JsonMap:
    deps = dict(editors=editors, preferences_store=preferences_store, history_store=history_store,
                get_project_root=get_project_root, get_current_file=get_current_file,
                resolve_font_scale=resolve_font_scale, normalize_rel_path=normalize_rel_path,
                collect_diff=collect_diff, current_diff_base=current_diff_base,
                broadcast_cache_state=broadcast_cache_state, emit_preferences_changed=emit_preferences_changed,
                theme_map=theme_map)
    key = data.get("key") if isinstance(data.get("key"), str) else ""
    value = data.get("value")
    source_client = data.get("hostui_client_id") if isinstance(data.get("hostui_client_id"), str) else None
    if not key:
        raise EditorServiceError(kind="invalid", detail="key is required")
    if key not in preferences_module.DEFAULT_EDITOR_PREFS and key != "comparisonMode":
        raise EditorServiceError(kind="invalid", detail=f"Invalid preference key: {key}")
    try:
        _trace(f"[PREFERENCE] Incoming update key={key} value={_text_form(value)}")
        value = _apply_key(key, value, deps, lambda: _as_editor_prefs(preferences_store))
        _each_editor(editors, "update")
        written = preferences_store.update_preferences(editor=_editor_updates(key, value))
        if not isinstance(written, dict):
            raise TypeError("update_preferences must answer a map")
        if key in DIFF_DISPLAY_KEYS:
            refresh_active_diffs()
        _trace(f"[PREFERENCE] Updated {key}={_text_form(value)}")
        view_state = build_view_state_dict()
        if not isinstance(view_state, dict):
            raise TypeError("view state must be a map")
    except EditorServiceError:
        raise
    except Exception as error:
        _log(f"[PREFERENCE] Failed to apply {key}={_text_form(value)}: {error}")
        raise EditorServiceError(kind="internal", detail=f"Failed to apply preference: {error}") from error
    _broadcast(key, value, view_state, source_client, deps)
    return {"ok": True, "data": view_state}
