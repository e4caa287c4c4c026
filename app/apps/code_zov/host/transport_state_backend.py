"""The editor's view state with the stored session state, and the session fields the UI host keeps
in the history."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_backend import _get_view_state_dict
from app.apps.code_zov.stores import get_history_store

JsonObject = dict[str, Any]

_SESSION_TEXT_KEYS = ("activeProject", "currentPath", "lastSha256", "updatedAt")


def handle_editor_state_get() -> JsonObject:
    return {"view_state": _get_view_state_dict(), "session_state": get_history_store().get_session_state()}


def handle_session_update(data: JsonObject) -> JsonObject:
    partial: JsonObject = {}
    for key in _SESSION_TEXT_KEYS:
        if key in data:
            if data[key] is not None and not isinstance(data[key], str):
                raise ValueError(f"{key} must be a string or null")
            partial[key] = data[key]
    if "unsaved" in data:
        if not isinstance(data["unsaved"], bool):
            raise ValueError("unsaved must be a boolean")
        partial["unsaved"] = data["unsaved"]
    return get_history_store().update_session_state(partial)
