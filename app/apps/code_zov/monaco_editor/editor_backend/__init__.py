"""The older server-side editor model: editors held per browser client, the current file, view state
and preference resolution (`registry`), the diff, cache-state and watcher services bound to them
(`diffs`) and draft persistence (`persistence`), over one module state (`state`)."""

from app.apps.code_zov.monaco_editor.editor_backend import state
from app.apps.code_zov.monaco_editor.editor_backend.diffs import (_apply_watcher_replace, _broadcast_cache_state,
                                                                  _build_cache_state_payload, _collect_diff,
                                                                  _compute_draft_diff, _get_combined_diffs,
                                                                  _get_combined_diffs_async, _refresh_active_diffs,
                                                                  _schedule_diff_refresh, _write_full_json)
from app.apps.code_zov.monaco_editor.editor_backend.persistence import (_cancel_cache_persist_timer,
                                                                        _get_watcher_token,
                                                                        _persist_active_draft_immediately,
                                                                        _persist_to_cache_debounced,
                                                                        _schedule_cache_persist,
                                                                        _schedule_cache_persist_from,
                                                                        _set_suppress_on_change_until,
                                                                        _set_watcher_token, _unsubscribe_token)
from app.apps.code_zov.monaco_editor.editor_backend.registry import (ALLOWED_FONT_SCALES, _current_diff_base,
                                                                     _get_cached_editor_content,
                                                                     _get_editor_preferences, _get_runtime_metadata,
                                                                     _get_view_state_dict, _json_object,
                                                                     _normalize_rel_path,
                                                                     _register_editor_for_client,
                                                                     _resolve_font_scale, _resolve_theme_preference,
                                                                     _unregister_editor_for_client, get_active_editor,
                                                                     get_active_editors, get_current_file,
                                                                     get_current_file_sha256, set_current_file)
from app.apps.code_zov.monaco_editor.editor_backend.state import THEME_MAP

__all__ = [
    "ALLOWED_FONT_SCALES", "THEME_MAP", "_apply_watcher_replace", "_broadcast_cache_state",
    "_build_cache_state_payload", "_cancel_cache_persist_timer", "_collect_diff", "_compute_draft_diff",
    "_current_diff_base", "_get_cached_editor_content", "_get_combined_diffs", "_get_combined_diffs_async",
    "_get_editor_preferences", "_get_runtime_metadata", "_get_view_state_dict", "_get_watcher_token", "_json_object",
    "_normalize_rel_path", "_persist_active_draft_immediately", "_persist_to_cache_debounced",
    "_refresh_active_diffs", "_register_editor_for_client", "_resolve_font_scale", "_resolve_theme_preference",
    "_schedule_cache_persist", "_schedule_cache_persist_from", "_schedule_diff_refresh",
    "_set_suppress_on_change_until", "_set_watcher_token", "_unregister_editor_for_client", "_unsubscribe_token",
    "_write_full_json", "get_active_editor", "get_active_editors", "get_current_file", "get_current_file_sha256",
    "set_current_file", "state",
]
