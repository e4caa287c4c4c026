"""Opening a file in a client's browser editor, and saving that client's active document, for
requesters that are not editors themselves (the UI host, the sidebars, Play). Both only normalise the
request; the editor's open and save services do the work over the editor runtime hub."""

import time
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.stores import get_history_store

JsonObject = dict[str, Any]

_PATH_KEYS = ("path", "abs", "file", "rel")
_COPIED_KEYS = ("symbol_range", "place_cursor", "scroll_y", "scrollY", "scroll_to_top", "scrollToTop")


def _resolved(path: str | Path) -> Path:
    return Path(path).expanduser().resolve(strict=False)


def _open_line(value: Any) -> int | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        line = value
    elif isinstance(value, str) and value.isascii() and value.isdigit():
        line = int(value)
    else:
        return None
    return line if line >= 1 else None


def _open_payload(data: JsonObject, *, target: Path, rel: str, source_name: str) -> JsonObject:
    payload: JsonObject = {"rel": rel, "path": str(target), "column": data.get("column"),
                           "source": data.get("source") or source_name, "conversation_id": data.get("conversation_id")}
    if isinstance(data.get("focus"), bool):
        payload["focus"] = data["focus"]
    for key in _COPIED_KEYS:
        if key in data:
            payload[key] = data[key]
    line = _open_line(data.get("line"))
    if line is not None:
        payload["line"] = line
    return payload


async def handle_host_open_request(
    data: JsonObject,
    *,
    external_source_context: JsonObject | None = None,
    external_requester_app_id: str | None = None,
    source_name: str,
    request_prefix: str,
    every_editor: bool = False,
) -> JsonObject:
    project = get_history_store().get_active_project() or str(file_ops.get_project_root())
    if not project:
        raise ValueError("no active project")
    project_path = _resolved(project)
    raw = next((data[key] for key in _PATH_KEYS if data.get(key)), None)
    raw_path = str(raw).strip() if raw else ""
    if not raw_path:
        raise ValueError("missing path")
    # A relative path is taken inside the project as written: no "~" expansion.
    candidate = Path(raw_path) if raw_path.startswith("/") else project_path / raw_path
    target = candidate.resolve(strict=False)
    rel = str(target.relative_to(project_path)) if target.is_relative_to(project_path) else ""
    if not target.exists():
        raise FileNotFoundError("target does not exist")
    if target.is_dir():
        raise IsADirectoryError("target is a directory")
    payload = _open_payload(data, target=target, rel=rel, source_name=source_name)
    request_id = str(data["request_id"]) if data.get("request_id") else f"{request_prefix}_{int(time.time() * 1000)}"
    opened = await editor_ws.emit_editor_open_from_backend(
        payload, source_client=source_name, request_id=request_id,
        external_source_context=external_source_context, external_requester_app_id=external_requester_app_id,
        every_editor=every_editor)
    result: JsonObject = {"ok": True, "request_id": request_id, "path": str(target), "rel": rel}
    if opened.get("state") == "external_sidebar":
        result["surface"] = "sidebar"
    return result


async def handle_host_save_request(data: JsonObject, *, source_name: str) -> JsonObject:
    # Loaded here: the save service reaches the socket gateway, whose dispatcher imports this module.
    from app.apps.code_zov.monaco_editor.editor_backend_services.save_service import handle_editor_save_request

    payload = dict(data)
    found = payload.get("request_id") or payload.get("requestId")
    request_id = str(found) if found else f"host_save_{int(time.time() * 1000)}"
    payload["request_id"] = payload["requestId"] = request_id
    if "client_id" not in payload:
        payload["client_id"] = source_name
    if "op_id" not in payload:
        payload["op_id"] = f"{source_name}_{int(time.time())}"

    def request_snapshot(snapshot_request_id: str):
        return editor_ws.editor_runtime_request_save_snapshot(snapshot_request_id, client_instance_id=source_name)

    return await handle_editor_save_request(
        source_name, payload, active_project=editor_ws.editor_runtime_active_project,
        normalize_abs_path=editor_ws.editor_runtime_normalize_abs_path, request_snapshot=request_snapshot,
        emit_to_room=editor_ws.editor_runtime_emit_room_event,
        notify_draft_state_changed=editor_ws.editor_runtime_notify_draft_state_changed,
        record_save_sha=editor_ws.editor_runtime_record_save_sha)
