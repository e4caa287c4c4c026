"""The server-side editor model as far as preference updates use it. This build keeps no server-side
editor objects and no open document, so updates act on an empty editor list; the cache-state
announcement goes to the editor windows through the hub."""

from typing import Any

from app.apps.code_zov import preferences_store as preferences_module
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor.editor_backend_services.editor_routes_service import build_view_state_dict
from app.apps.code_zov.stores import get_history_store, get_preferences_store

THEME_MAP: dict[str, str] = {
    "one-dark": "oneDark", "termux": "consoleDark", "github-dark": "githubDark", "github-light": "githubLight",
    "vscode-dark": "vscodeDark", "vscode-light": "vscodeLight", "xcode-dark": "xcodeDark",
    "xcode-light": "xcodeLight", "solarized-dark": "solarizedDark", "solarized-light": "solarizedLight",
    "nord": "nord", "dracula": "dracula", "okaidia": "okaidia", "sublime": "sublime",
    "androidstudio": "androidstudio", "darcula": "darcula", "basic-dark": "basicDark", "basic-light": "basicLight",
}


def get_active_editors() -> list:
    return []


def get_current_file() -> str | None:
    return None


def _current_diff_base(project_path: str | None) -> str:
    if isinstance(project_path, str) and project_path:
        return get_history_store().get_diff_base(project_path)
    return "HEAD"


def _get_view_state_dict() -> dict[str, Any]:
    history = get_history_store()
    return build_view_state_dict(preferences_store=get_preferences_store(), active_project=history.get_active_project,
                                 project_root=file_ops.get_project_root,
                                 get_lsp_state_payload=history.get_lsp_state_payload)


def _resolve_font_scale(scale_value: Any) -> float:
    path = get_preferences_store().path
    if scale_value is None:
        raise RuntimeError(f"Preference file {path}: fontScale is missing")
    try:
        scale = float(scale_value)
    except (TypeError, ValueError):
        raise RuntimeError(f"Preference file {path}: fontScale {scale_value!r} is not numeric") from None
    if scale not in preferences_module.ALLOWED_FONT_SCALES:
        allowed = ", ".join(str(value) for value in preferences_module.ALLOWED_FONT_SCALES)
        raise RuntimeError(f"Preference file {path}: fontScale {scale_value!r} is not allowed ({allowed})")
    return scale


def _broadcast_cache_state(project_path: str | None, file_path: str | None, *, cache_entry: dict | None = None,
                           reason: str = "update", state: str, unsaved: bool) -> None:
    from app.apps.code_zov.monaco_editor import editor_ws
    from app.apps.code_zov.socketio_gateway import CODE_ZOV_SIO

    if cache_entry is None and project_path and file_path:
        cache_entry = {"document_revision": get_history_store().get_document_revision(project_path, file_path)}
    payload = {"project": project_path, "path": file_path, "state": state, "unsaved": unsaved,
               "cache_entry": cache_entry, "reason": reason}
    CODE_ZOV_SIO.start_background_task(editor_ws.editor_runtime_emit_room_event, "editor:cache_state", payload)


def _refresh_active_diffs() -> None:
    """Redraws the diff of the current file in the server-side editors; there are none to redraw."""
