"""What every editor-facing handler needs to know: the active project, normalised paths and whether
they lie in a project, a client's model generation, the serving run, and the per-file records
(opened file, own-save digest, scroll line, cached draft). Each operation has a public name for
other subsystems and a private one for the hub; both are one function."""

import importlib
import math
import os
from typing import Any

from app.apps.code_zov.main_page.backend.state_payload import get_runtime_metadata as _runtime_meta
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.open_state_backend import (_is_under_project as _inside, _resolve, read_client_foreground,
                                                  read_sidecar_open_state, write_client_document_open)
from app.libs.resolved_roots import resolved_root


def _require_text(**values: Any) -> None:
    for name, value in values.items():
        if not isinstance(value, str):
            raise TypeError(f"{name} must be text, not {type(value).__name__}")


def _active_project() -> str | None:
    stored = state._history_store.get_active_project()
    if not stored:
        return None
    try:
        return resolved_root(stored)
    except Exception:
        return stored


def _normalize_abs_path(path: str) -> str | None:
    _require_text(path=path)
    if not path.strip():
        return None
    try:
        return _resolve(path)
    except Exception:
        return path.strip()


def _is_under_project(project: str, abs_path: str) -> bool:
    _require_text(project=project, abs_path=abs_path)
    return _inside(project, abs_path)


def _coerce_generation(raw: Any) -> int | None:
    if raw is None or (isinstance(raw, str) and raw == ""):
        return None
    if isinstance(raw, int):
        return int(raw)
    if isinstance(raw, str) and raw.isdigit():
        try:
            return int(raw)
        except ValueError:  # superscripts and the like are digits, not decimal ones
            return None
    return None


def _is_scroll_line(value: Any) -> bool:
    """A line worth remembering: a finite number above 0 (infinity would not survive JSON)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value > 0


def _notify_draft_state_changed_safe(project: str) -> None:
    _require_text(project=project)
    try:
        # Loaded when used, so the explorer need not be loaded with the hub.
        module = importlib.import_module("app.apps.code_zov.explorer.services.runtime_notifications")
        module.notify_draft_state_changed(project)
    except Exception:
        pass  # the explorer's view of drafts is best effort


editor_runtime_active_project = _active_project
editor_runtime_normalize_abs_path = _normalize_abs_path
editor_runtime_is_under_project = _is_under_project
editor_runtime_coerce_generation = _coerce_generation
editor_runtime_meta = _runtime_meta
editor_runtime_notify_draft_state_changed = _notify_draft_state_changed_safe


def editor_runtime_record_sidecar_open_file(project: str, abs_path: str, *, reason: str = "file_open",
                                            client_instance_id: str) -> tuple[dict[str, Any], dict[str, Any]]:
    _require_text(project=project, abs_path=abs_path, reason=reason, client_instance_id=client_instance_id)
    if not os.path.lexists(abs_path):
        # A new file, opened empty until its first save: nothing on disk to record yet.
        return (read_sidecar_open_state(project, reason=reason),
                read_client_foreground(project, client_instance_id, reason=reason, seed_if_missing=False))
    return write_client_document_open(project, abs_path, client_instance_id, reason=reason)


def editor_runtime_record_save_sha(abs_path: str, sha256: str) -> None:
    _require_text(abs_path=abs_path, sha256=sha256)
    state._LAST_SAVE_SHA[abs_path] = sha256


def editor_runtime_record_file_activity(project: str, abs_path: str, *, scroll_line: float | int | None = None) -> None:
    _require_text(project=project, abs_path=abs_path)
    if scroll_line is None:
        return
    if isinstance(scroll_line, bool) or not isinstance(scroll_line, (int, float)):
        raise TypeError(f"scroll_line must be a number, not {type(scroll_line).__name__}")
    state._history_store.update_file_scroll_line(project, abs_path, float(scroll_line))


def editor_runtime_get_cached_document(project: str, abs_path: str) -> dict[str, Any] | None:
    _require_text(project=project, abs_path=abs_path)
    return state._history_store.get_cached_document(project, abs_path)
