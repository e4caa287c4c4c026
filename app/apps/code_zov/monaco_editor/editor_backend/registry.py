"""The editors held per browser client, the selected one, the current file with its base hash, and
the small readers and resolvers around them."""

import os
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov import preferences_store as preferences_module
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor.editor_backend import state
from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import RuntimeMeta
from app.apps.code_zov.monaco_editor.editor_backend_services.editor_routes_service import build_view_state_dict
from app.apps.code_zov.monaco_editor.editor_backend_services.protocols import EditorLike

ALLOWED_FONT_SCALES = preferences_module.ALLOWED_FONT_SCALES


def get_active_editor() -> EditorLike | None:
    return state._active_editor


def get_active_editors() -> list[EditorLike]:
    if state._active_editors:
        return list(state._active_editors.values())
    return [state._active_editor] if state._active_editor is not None else []


def _register_editor_for_client(*, client_id: str, editor: EditorLike) -> None:
    state._active_editors[client_id] = editor
    state._active_editor = editor
    state._active_editor_client_id = client_id


def _unregister_editor_for_client(*, client_id: str) -> None:
    if client_id not in state._active_editors:
        return
    del state._active_editors[client_id]
    if state._active_editor_client_id is None or state._active_editor_client_id != client_id:
        return
    if state._active_editors:
        state._active_editor_client_id, state._active_editor = next(iter(state._active_editors.items()))
    else:
        state._active_editor = state._active_editor_client_id = None


def set_current_file(path: str, sha256: str | None = None) -> None:
    state._current_file_path = path
    state._current_file_sha256 = sha256


def get_current_file() -> str | None:
    return state._current_file_path


def get_current_file_sha256() -> str | None:
    return state._current_file_sha256


def _get_runtime_metadata() -> RuntimeMeta:
    launcher = os.environ.get("ZV_LAUNCHER_PID")
    return {"run_id": os.environ.get("ZV_RUN_ID", "unknown"),
            "shell_id": os.environ.get("ZV_FRAMEWORK_SHELL_ID", "unknown"),
            "shell_run_id": os.environ.get("ZV_FRAMEWORK_SHELL_RUN_ID", "unknown"),
            "launcher_pid": int(launcher.strip()) if launcher is not None else 0, "worker_pid": os.getpid()}


def _get_editor_preferences() -> Mapping[str, Any]:
    editor = state._preferences_store.get_preferences().get("editor")
    return editor if isinstance(editor, Mapping) else {}


def _location() -> str:
    path = getattr(state._preferences_store, "path", None)
    return f" ({path})" if path else ""


def _resolve_theme_preference(theme_key: str | None) -> str:
    if not theme_key:
        raise RuntimeError(f"Preference file{_location()} is missing required 'editor.theme'")
    if theme_key in state.THEME_MAP:
        return state.THEME_MAP[theme_key]
    raise RuntimeError(f"Preference file{_location()} references unsupported theme '{theme_key}'. "
                       "Add it to THEME_MAP or update the preference file.")


def _resolve_font_scale(scale_value: Any) -> float:
    location = _location()
    if scale_value is None:
        raise RuntimeError(f"Preference file{location} is missing required 'editor.fontScale'")
    non_numeric = RuntimeError(f"Preference file{location} has non-numeric fontScale value: {scale_value!r}")
    if isinstance(scale_value, (int, float)):
        scale = float(scale_value)
    elif isinstance(scale_value, str):
        try:
            scale = float(scale_value)
        except ValueError:
            raise non_numeric from None
    else:
        raise non_numeric
    if scale in ALLOWED_FONT_SCALES:
        return scale
    allowed = ", ".join(repr(float(value)) for value in sorted(ALLOWED_FONT_SCALES))
    raise RuntimeError(f"Preference file{location} references unsupported fontScale {scale!r}. "
                       f"Allowed values: {allowed}")


def _get_view_state_dict() -> dict[str, Any]:
    history = state._history_store
    return build_view_state_dict(preferences_store=state._preferences_store, active_project=history.get_active_project,
                                 project_root=file_ops.get_project_root,
                                 get_lsp_state_payload=history.get_lsp_state_payload)


def _get_cached_editor_content(editor: EditorLike | None) -> str:
    if editor is None:
        return ""
    value = editor.value or ""
    content = editor._cached_content if hasattr(editor, "_cached_content") else value
    if not isinstance(content, str):
        raise TypeError(f"an editor's text is a {type(content).__name__}")
    return content


def _normalize_rel_path(project_root: Any, raw_path: str) -> str:
    relative = file_ops._normalize_rel_path(project_root, raw_path)
    if not isinstance(relative, str):
        raise TypeError(f"a relative path is a {type(relative).__name__}")
    return relative


def _json_object(value: Any) -> Mapping[str, Any]:
    return value if isinstance(value, Mapping) else {}


def _current_diff_base(project_path: str | None) -> str:
    if isinstance(project_path, str) and project_path:
        return state._history_store.get_diff_base(project_path)
    return "HEAD"
