"""Editor actions the host UI of a window asks of the editor in the same window: jump, git baselines,
find, edit commands, issues commands and dumps, and diagnostics mentions for the sidebar. Each sends
its editor event to the requesting window only."""

import asyncio
import os
import time
from typing import Any

from app.apps.code_zov.explorer.services.file_ops import get_project_root
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.monaco_editor.editor_mention_backend import emit_sidebar_mention_targeted
from app.apps.code_zov.monaco_editor.editor_view_state_backend import (build_editor_git_baselines_payload,
                                                                      build_editor_jump_to_line_payload)
from app.apps.code_zov.open_state_backend import read_client_foreground

EDIT_COMMANDS = ("undo", "redo", "cut", "copy", "paste", "selectAll")
FIND_ACTIONS = ("find", "replace")
ISSUES_DUMP_TIMEOUT_S = 10.0
_MENTION_KEYS = ("lineNo", "endLineNo", "col", "endCol", "content")


def _active_project_or_raise() -> str:
    project = editor_ws.editor_runtime_active_project() or str(get_project_root() or "")
    if not project:
        raise ValueError("no active project")
    return project


def _resolve_editor_path(data: dict[str, Any], project: str, client_instance_id: str) -> str:
    foreground = read_client_foreground(project, client_instance_id, reason="host_editor_action")
    candidate = str(data.get("path") or data.get("currentPath") or foreground.get("path") or "").strip()
    if not candidate:
        raise ValueError("missing path")
    # A relative path is the project's; a leading "~" of the path itself is a plain name.
    joined = candidate if candidate.startswith("/") else os.path.join(os.path.expanduser(project), candidate)
    return contained_path(project, joined, "missing path")


def contained_path(project: str, path: str, missing: str) -> str:
    """`path` normalised by the editor runtime, refused when empty or outside `project`."""
    abs_path = editor_ws.editor_runtime_normalize_abs_path(path)
    if not abs_path:
        raise ValueError(missing)
    if not editor_ws.editor_runtime_is_under_project(project, abs_path):
        raise PermissionError("path is outside active project root")
    return abs_path


async def handle_host_editor_jump_to_line_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = _active_project_or_raise()
    abs_path = _resolve_editor_path(data, project, source_name)
    payload = build_editor_jump_to_line_payload(
        {**data, "path": abs_path}, source_client=source_name,
        active_project=editor_ws.editor_runtime_active_project,
        normalize_abs_path=editor_ws.editor_runtime_normalize_abs_path,
        is_under_project=editor_ws.editor_runtime_is_under_project,
        record_file_activity=editor_ws.editor_runtime_record_file_activity)
    await editor_ws.editor_runtime_emit_room_event("editor:jump_to_line", payload, client_instance_id=source_name)
    return {"ok": True, "path": abs_path, "line": payload.get("line", 1), "column": payload.get("column", 1)}


async def handle_host_editor_git_baselines_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = _active_project_or_raise()
    abs_path = _resolve_editor_path(data, project, source_name)
    payload = await asyncio.to_thread(
        build_editor_git_baselines_payload, {**data, "path": abs_path}, source_client=source_name,
        active_project=editor_ws.editor_runtime_active_project,
        normalize_abs_path=editor_ws.editor_runtime_normalize_abs_path,
        is_under_project=editor_ws.editor_runtime_is_under_project,
        read_disk_text=editor_ws.editor_runtime_read_disk_text)
    await editor_ws.editor_runtime_emit_room_event("editor:git_baselines", payload, client_instance_id=source_name)
    return {"ok": True, "path": abs_path, "tracked": bool(payload.get("tracked", False))}


async def handle_host_editor_find_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    action = str(data.get("action") or ("replace" if data.get("replace") else "find"))
    if action not in FIND_ACTIONS:
        action = "find"
    reason = str(data.get("reason") or "host")
    await editor_ws.editor_runtime_emit_room_event(
        "editor:find_cmd", {"action": action, "reason": reason, "source_client": source_name},
        client_instance_id=source_name)
    return {"ok": True, "action": action}


async def handle_host_editor_command_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    command = str(data.get("command") or "").strip()
    if command not in EDIT_COMMANDS:
        raise ValueError("unsupported editor command")
    await editor_ws.editor_runtime_emit_room_event(
        "editor:edit_cmd", {"command": command, "source_client": source_name}, client_instance_id=source_name)
    return {"ok": True, "command": command}


async def handle_host_editor_issues_command_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    action = str(data.get("action") or "")
    if not action:
        raise ValueError("missing action")
    await editor_ws.editor_runtime_emit_room_event(
        "editor:issues_cmd", {"action": action, "source_client": source_name}, client_instance_id=source_name)
    return {"ok": True, "action": action}


async def handle_host_editor_issues_dump_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raw_id = data.get("request_id") or data.get("requestId")
    request_id = str(raw_id) if raw_id else f"host_issues_dump_{int(time.time() * 1000)}"
    timeout = data.get("timeout_s")
    timeout_s = float(timeout) if isinstance(timeout, (int, float)) and timeout > 0 else ISSUES_DUMP_TIMEOUT_S
    answer = await editor_ws.editor_runtime_request_issues_dump(request_id, timeout_s=timeout_s,
                                                                client_instance_id=source_name)
    return {"ok": True, "request_id": request_id, "requestId": request_id, "dump": answer.get("dump"),
            "source_client": source_name}


async def handle_host_diagnostics_mention_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    path = data.get("path")
    if not isinstance(path, str) or not path.strip():
        raise ValueError("missing path for diagnostics mention")
    mention: dict[str, Any] = {"path": path.strip(), "source": "diagnostics", "target": data.get("target", {})}
    mention.update((key, data[key]) for key in _MENTION_KEYS if data.get(key) is not None)
    return await emit_sidebar_mention_targeted(mention)
