"""The editor view state built from the stored preferences and the current project's language-server
state, and the view commands that act on server-side editor objects."""

from collections.abc import Callable
from typing import Any, Protocol

from app.libs.log_lines import log_line, trace_line

JsonMap = dict[str, Any]

VIEW_STATE_KEYS = (
    "showLineNumbers", "showSyntax", "showShading", "wordWrap", "autoCloseBrackets", "autocompletion",
    "showInlayHints", "theme", "autoSave", "showInlineDiffs", "trackAgentSidebarEdits", "fontScale",
    "cursorStyle", "showIndentGuides", "colorPicker", "readOnly", "showMinimap", "showDraftDiffs",
    "stickyScroll",
)


def _default_lsp_entries() -> JsonMap:
    return {
        "enableLsp": False, "enableLspPyright": False, "enableLspTypescript": False, "enableLspClangd": False,
        "enableLspKotlin": False, "enableLspKotlinAndroid": False, "lspPyrightConfigMode": "root",
    }


class PreferencesStoreLike(Protocol):
    def get_preferences(self) -> JsonMap: ...


def _require_none(answer: Any) -> None:
    if answer is not None:
        raise TypeError(f"editor operation answered {type(answer).__name__}, expected nothing")


def _lsp_entries(active_project: Callable[[], Any], project_root: Callable[[], Any],
                 get_lsp_state_payload: Callable[[str], Any]) -> JsonMap:
    project = active_project()
    if project is not None and not isinstance(project, str):
        raise TypeError("active project must be text or none")
    project_path = project if project else str(project_root())
    if not project_path:
        return _default_lsp_entries()
    entries: JsonMap = {}
    for key, value in get_lsp_state_payload(project_path).items():
        if not isinstance(key, str):
            raise TypeError("LSP state key must be text")
        entries[key] = value
    return entries


def build_view_state_dict(*, preferences_store: PreferencesStoreLike, active_project: Callable[[], Any],
                          project_root: Callable[[], Any], get_lsp_state_payload: Callable[[str], Any]) -> JsonMap:
    prefs = preferences_store.get_preferences()
    if not isinstance(prefs, dict):
        raise TypeError("preferences must be a map")
    editor = prefs.get("editor")
    if not isinstance(editor, dict):
        editor = {}
    try:
        lsp = _lsp_entries(active_project, project_root, get_lsp_state_payload)
    except Exception:
        # The view state stays useful without the project's language-server settings.
        lsp = _default_lsp_entries()
    view_state = {key: editor.get(key) for key in VIEW_STATE_KEYS}
    view_state.update(lsp)
    return view_state


def _jump_line(raw: Any) -> int | None:
    if isinstance(raw, (bool, int)):
        return int(raw)
    if isinstance(raw, str):
        try:
            return int(raw.strip(), 10)
        except ValueError:
            return None
    return 1


def handle_jump_to_line(data: JsonMap, *, editors: list, primary: Any) -> JsonMap:
    if not editors or primary is None:
        return {"ok": False, "error": "Editor not ready"}
    line = _jump_line(data.get("line", 1))
    if line is None:
        return {"ok": False, "error": "Invalid line number"}
    focus = True if data.get("focus") is None else bool(data.get("focus"))
    scroll_to_top = bool(data.get("scroll_to_top")) or bool(data.get("scrollToTop"))
    raw_scroll_y = data.get("scroll_y") if data.get("scroll_y") else data.get("scrollY")
    scroll_y = raw_scroll_y.strip() if isinstance(raw_scroll_y, str) else None
    if scroll_to_top:
        scroll_y = None
    trace_line(f"[JUMP_TO_LINE] Scrolling to line {line}, scroll_to_top={scroll_to_top}, scroll_y={scroll_y}",
             stderr=True)
    for editor in editors:
        try:
            _require_none(editor.jump_to_line(line, focus=focus if editor is primary else False,
                                              scroll_to_top=scroll_to_top, scroll_y=scroll_y))
        except Exception as error:
            log_line(f"[JUMP_TO_LINE] Failed: {error}", stderr=True)
    return {"ok": True, "line": line, "focus": focus, "scroll_to_top": scroll_to_top, "scroll_y": scroll_y}


def handle_search_open(editor: Any) -> JsonMap:
    _require_none(editor.open_search_panel())
    return {"ok": True}


def handle_toggle_color_picker(editor: Any, data: JsonMap) -> JsonMap:
    enabled = data.get("enabled", False)
    _require_none(editor.toggle_color_picker(enabled))
    return {"ok": True, "enabled": enabled}


def handle_set_read_only(editor: Any, data: JsonMap) -> JsonMap:
    readonly = data.get("readonly", False)
    _require_none(editor.set_read_only(readonly))
    return {"ok": True, "readonly": readonly}


def handle_set_minimap_mode(editor: Any, data: JsonMap) -> JsonMap:
    mode = data.get("mode", "off")
    if not isinstance(mode, str):
        mode = "off"
    _require_none(editor.set_minimap_mode(mode))
    return {"ok": True, "mode": mode}
