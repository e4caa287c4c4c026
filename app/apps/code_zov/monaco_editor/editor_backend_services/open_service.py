"""The one pipeline that opens a file in a browser editor: the request checked and resolved against
the active project, the document read, the client's open state recorded, the editor open event and
the open-state announcement sent, each through a callback of the caller."""

import os
import time
from collections.abc import Awaitable, Callable
from typing import Any, Protocol

from app.apps.code_zov.diagnostics_latency_metrics import (begin_open_trace, diagnostics_latency_metrics_enabled,
                                                           elapsed_ms, finish_open_trace, record_open_stage)
from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import (EditorOpenFields, EditorOpenPayload,
                                                                              EditorSymbolRange, JsonMap)
from app.apps.code_zov.monaco_editor.editor_backend_services.payload_utils import get_opt_int, get_opt_str, get_str

_SYMBOL_KEYS = ("startLineNumber", "startColumn", "endLineNumber", "endColumn")

ExternalDocumentOpener = Callable[..., Awaitable[Any]]  # (path=, project=, client_id=, request_id=, ...)
# A document outside the project is shown by the host's back end above; it registers itself when it loads.
_external_document_opener: ExternalDocumentOpener | None = None


def set_external_document_opener(opener: ExternalDocumentOpener | None) -> None:
    global _external_document_opener
    _external_document_opener = opener


class RecordSidecarOpenFileFn(Protocol):
    def __call__(self, project: str, abs_path: str, *, client_instance_id: str, reason: str) -> tuple[JsonMap, JsonMap]: ...


class EmitOpenStateChangedFn(Protocol):
    def __call__(self, open_state: JsonMap, *, client_foreground: JsonMap | None, source: str | None,
                 request_id: str | None) -> Awaitable[Any]: ...


def _symbol_range(value: Any) -> EditorSymbolRange | None:
    if not isinstance(value, dict):
        return None
    numbers = [value.get(key) for key in _SYMBOL_KEYS]
    if any(isinstance(number, bool) or not isinstance(number, int) or number < 1 for number in numbers):
        return None
    start_line, start_column, end_line, end_column = numbers
    if (end_line, end_column) < (start_line, start_column):
        return None
    return dict(zip(_SYMBOL_KEYS, numbers))  # type: ignore[return-value]


def _truth_or_none(value: Any) -> bool | None:
    return value if isinstance(value, bool) else None


def coerce_editor_open_request_fields(payload_in: JsonMap, request_id: str, *, active_project: Callable[[], Any],
                                      normalize_abs_path: Callable[[str], Any],
                                      is_under_project: Callable[[str, str], Any]) -> EditorOpenFields:
    path = normalize_abs_path(get_str(payload_in, "path"))
    if not path:
        raise ValueError("missing_path")
    project = active_project()
    if not project:
        raise ValueError("no_active_project")
    inside = is_under_project(project, path)
    if not isinstance(inside, bool):
        raise TypeError("is_under_project must answer a truth value")
    if not inside:
        raise ValueError("outside_project")
    line, column = get_opt_int(payload_in, "line"), get_opt_int(payload_in, "column")
    scroll_y = get_opt_str(payload_in, "scroll_y") or get_opt_str(payload_in, "scrollY")
    scroll_to_top = payload_in["scroll_to_top"] if "scroll_to_top" in payload_in else payload_in.get("scrollToTop")
    return {
        "project": project, "path": path, "request_id": request_id,
        "line": None if line is None else max(line, 1), "column": None if column is None else max(column, 1),
        "scroll_y": scroll_y, "focus": _truth_or_none(payload_in.get("focus")),
        "scroll_to_top": _truth_or_none(scroll_to_top), "place_cursor": payload_in.get("place_cursor") is True,
        "symbol_range": _symbol_range(payload_in.get("symbol_range")),
    }


def _canonical(path: str, base: str | None = None) -> str:
    expanded = os.path.expanduser(path)
    return os.path.realpath(os.path.join(base, expanded) if base else expanded)


def _is_within(project: str, path: str) -> bool:
    return path == project or path.startswith(project.rstrip(os.sep) + os.sep)


def _stamp(metrics_on: bool) -> int:
    return time.perf_counter_ns() if metrics_on else 0


def _apply_view_fields(payload: EditorOpenPayload, fields: EditorOpenFields) -> None:
    if fields["line"] is not None:
        payload.pop("scroll_line", None)
        payload["line"] = fields["line"]
    for key in ("column", "scroll_y", "focus", "scroll_to_top"):
        if fields[key] is not None:
            payload[key] = fields[key]
    if fields["place_cursor"]:
        payload["place_cursor"] = True
    if fields["symbol_range"] is not None:
        payload["symbol_range"] = fields["symbol_range"]


async def emit_editor_open_from_backend(
    payload_in: Any, *, external_source_context: JsonMap | None = None, external_requester_app_id: str | None = None,
    source_client: str, request_id: str, active_project: Callable[[], Any], normalize_abs_path: Callable[[str], Any],
    is_under_project: Callable[[str, str], Any], read_file_payload: Callable[[str, str], Any],
    emit_editor_open: Callable[[EditorOpenPayload], Awaitable[Any]], record_sidecar_open_file: RecordSidecarOpenFileFn,
    emit_open_state_changed: EmitOpenStateChangedFn,
) -> JsonMap:
    request: JsonMap = dict(payload_in) if isinstance(payload_in, dict) else {}
    project_root = active_project()
    requested = get_str(request, "path")
    if requested.strip() and not os.path.isabs(os.path.expanduser(requested)) and isinstance(project_root, str) \
            and project_root:
        # A relative path names a file of the project, never one of the worker's working directory.
        requested = os.path.join(project_root, requested)
        request["path"] = requested
    raw_path = normalize_abs_path(requested)
    if isinstance(raw_path, str) and raw_path and isinstance(project_root, str) and project_root:
        canonical_project = _canonical(project_root)
        canonical_path = _canonical(raw_path, canonical_project)
        request["path"] = canonical_path
        if not _is_within(canonical_project, canonical_path):
            if _external_document_opener is None:
                raise RuntimeError("the external document back end is not loaded")
            await _external_document_opener(path=canonical_path, project=canonical_project, client_id=source_client,
                                            request_id=request_id, source_context=external_source_context,
                                            requester_app_id=external_requester_app_id)
            return {"path": canonical_path, "source_client": source_client, "request_id": request_id,
                    "state": "external_sidebar"}
    fields = coerce_editor_open_request_fields(request, request_id, active_project=active_project,
                                               normalize_abs_path=normalize_abs_path, is_under_project=is_under_project)
    project, path = fields["project"], fields["path"]
    begin_open_trace(request_id, path, source_client)
    metrics_on = diagnostics_latency_metrics_enabled()
    try:
        started = _stamp(metrics_on)
        payload = read_file_payload(project, path)
        if not isinstance(payload, dict):
            raise TypeError("read_file_payload must answer a map")
        record_open_stage(request_id, "backend_file_read", duration_ms=elapsed_ms(started))
        started = _stamp(metrics_on)
        recorded = record_sidecar_open_file(project, path, client_instance_id=source_client, reason="file_open")
        if not (isinstance(recorded, tuple) and len(recorded) == 2 and isinstance(recorded[0], dict)
                and (recorded[1] is None or isinstance(recorded[1], dict))):
            raise TypeError("record_sidecar_open_file must answer the open state and a foreground map or None")
        open_state, client_foreground = recorded
        record_open_stage(request_id, "backend_state_recorded", duration_ms=elapsed_ms(started))
        payload["source_client"] = source_client
        payload["request_id"] = request_id
        reason = get_str(request, "reason")
        if reason:
            payload["reason"] = reason
        _apply_view_fields(payload, fields)
        started = _stamp(metrics_on)
        await emit_editor_open(payload)
        record_open_stage(request_id, "backend_editor_notification_enqueued", duration_ms=elapsed_ms(started))
        source = get_str(request, "source", source_client)
        started = _stamp(metrics_on)
        await emit_open_state_changed(open_state, client_foreground=client_foreground, source=source,
                                      request_id=request_id)
        record_open_stage(request_id, "backend_open_state_enqueued", duration_ms=elapsed_ms(started))
        return payload
    except Exception as error:
        finish_open_trace(request_id, "backend_open_failed", fields={"error": type(error).__name__})
        raise
