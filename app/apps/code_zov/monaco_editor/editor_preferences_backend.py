"""The editor method "editor.preference.update": the update applied with the app's stores and editor
runtime, then announced to every editor window and every UI host window with one payload."""

from collections.abc import Callable
from typing import Any

from app.apps.code_zov import diff_helper
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor import editor_backend
from app.apps.code_zov.monaco_editor.editor_backend_services.preferences_routes_service import handle_update_preference
from app.apps.code_zov.stores import get_history_store, get_preferences_store
from app.libs.background_tasks import start_background_task

JsonMap = dict[str, Any]
NormalizeRelPathFn = Callable[[Any, str], str]
ResolveFontScaleFn = Callable[[Any], float]
CurrentDiffBaseFn = Callable[[str | None], str]
CollectDiffFn = Callable[[Any, str, str], JsonMap]

_history_store = get_history_store()
_preferences_store = get_preferences_store()
_normalize_rel_path: NormalizeRelPathFn = file_ops._normalize_rel_path
_broadcast_cache_state = editor_backend._broadcast_cache_state
_current_diff_base: CurrentDiffBaseFn = editor_backend._current_diff_base
_get_view_state_dict = editor_backend._get_view_state_dict
_refresh_active_diffs = editor_backend._refresh_active_diffs
_resolve_font_scale: ResolveFontScaleFn = editor_backend._resolve_font_scale
_get_active_editors = editor_backend.get_active_editors
_get_current_file = editor_backend.get_current_file
THEME_MAP = editor_backend.THEME_MAP


def _collect_diff_impl(project_root: Any, rel_path: str, base_ref: str) -> JsonMap:
    # The git diff collector is looked up per call: this build has none yet, and its absence is
    # one of the failures the word-wrap refresh reports.
    return diff_helper.collect_diff(project_root, rel_path, base_ref)


def _preferences_changed_payload(project_path: str, key: str, value: Any, view_state: JsonMap,
                                 preferences: JsonMap, source: str | None) -> JsonMap:
    return {"project_path": project_path, "key": key, "value": value, "view_state": view_state,
            "preferences": preferences, "source_client": source}


def _make_emit(source_client: str | None) -> Callable[..., None]:
    def _emit_preferences_changed(project_path: str, key: str, value: Any, view_state: JsonMap,
                                  preferences: JsonMap, request_source_client: str | None) -> None:
        from app.apps.code_zov.monaco_editor import editor_ws

        source = request_source_client if isinstance(request_source_client, str) and request_source_client \
            else source_client
        payload = _preferences_changed_payload(project_path, key, value, view_state, preferences, source)
        start_background_task(editor_ws.editor_runtime_emit_room_event, "editor:prefs_changed", payload)
        start_background_task(editor_ws.emit_ui_ipc_editor_notice, "preferences_changed", payload)
    return _emit_preferences_changed


def _make_collect_diff() -> CollectDiffFn:
    def _collect_diff(project_root: Any, rel_path: str, base_ref: str) -> JsonMap:
        answer = _collect_diff_impl(project_root, rel_path, base_ref)
        if not isinstance(answer, dict):
            raise TypeError("collect_diff must answer a map")
        return answer
    return _collect_diff


async def handle_editor_preference_update_request(data: JsonMap, *, source_client: str | None = None) -> JsonMap:
    payload = dict(data)
    if isinstance(source_client, str) and source_client:
        payload["hostui_client_id"] = source_client
    editors = _get_active_editors()
    if not isinstance(editors, list):
        raise TypeError("active editors must be a list")
    if not isinstance(THEME_MAP, dict):
        raise TypeError("THEME_MAP must be a map")
    answer = await handle_update_preference(
        payload, editors=editors, preferences_store=_preferences_store, history_store=_history_store,
        get_project_root=file_ops.get_project_root, get_current_file=_get_current_file,
        resolve_font_scale=_resolve_font_scale, normalize_rel_path=_normalize_rel_path,
        collect_diff=_make_collect_diff(), current_diff_base=_current_diff_base,
        broadcast_cache_state=_broadcast_cache_state, refresh_active_diffs=_refresh_active_diffs,
        build_view_state_dict=_get_view_state_dict, theme_map=THEME_MAP,
        emit_preferences_changed=_make_emit(source_client))
    if not isinstance(answer, dict):
        raise TypeError("preference update must answer a map")
    return answer
