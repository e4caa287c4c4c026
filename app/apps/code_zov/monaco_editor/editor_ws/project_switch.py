"""The begin and end notices of a project switch, to every editor and every UI client."""

import time
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.monaco_editor.editor_ws.routing import (APP_ROOM, _emit_editor_rpc_notification_to_room,
                                                               _emit_ui_ipc_editor_notification,
                                                               ui_ipc_editor_notice_method)
from app.libs.log_lines import log_line


def _next_project_switch_id() -> str:
    state._project_switch_seq += 1
    return f"project_switch_{int(time.time() * 1000)}_{state._project_switch_seq}"


def _text(value: Any) -> str | None:
    return value if isinstance(value, str) and value else None


async def _emit_project_switch_notification(*, phase: str, project: str, display_path: str | None = None,
                                            source: str | None = None, reason: str | None = None,
                                            switch_id: str | None = None, status: str | None = None,
                                            error: str | None = None, open_state: Mapping[str, Any] | None = None,
                                            adapter_status: str | None = None) -> dict[str, Any]:
    notice: dict[str, Any] = {
        "phase": phase,
        "operation": "project_open",
        "projectPath": project,
        "displayPath": _text(display_path) or project,
        "switchId": _text(switch_id) or _next_project_switch_id(),
        "ts": int(time.time() * 1000),
    }
    for key, value in (("source", source), ("reason", reason), ("status", status), ("error", error),
                       ("adapterStatus", adapter_status)):
        if _text(value):
            notice[key] = value
    if open_state is not None:
        notice["openState"] = dict(open_state)
    begin = phase == "begin"
    log_line(f"[project_switch] emit phase={phase} project={project} switchId={notice['switchId']} "
             f"status={_text(status) or ''} adapterStatus={_text(adapter_status) or ''}")
    try:
        await _emit_editor_rpc_notification_to_room(
            contract.EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHING if begin else contract.EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHED,
            notice, room=APP_ROOM)
    except Exception:
        pass  # a notice is best effort; the switch goes on
    method = ui_ipc_editor_notice_method("project_switching" if begin else "project_switched")
    if method is not None:
        await _emit_ui_ipc_editor_notification(method, notice)
    return notice


async def editor_runtime_emit_project_switching(project: str, *, display_path: str | None = None,
                                                source: str | None = None, reason: str | None = None) -> dict[str, Any]:
    return await _emit_project_switch_notification(phase="begin", project=project, display_path=display_path,
                                                   source=source, reason=reason)


async def editor_runtime_emit_project_switched(project: str, *, display_path: str | None = None,
                                               source: str | None = None, reason: str | None = None,
                                               switch_id: str | None = None, status: str | None = "ready",
                                               error: str | None = None, open_state: Mapping[str, Any] | None = None,
                                               adapter_status: str | None = None) -> dict[str, Any]:
    return await _emit_project_switch_notification(phase="end", project=project, display_path=display_path,
                                                   source=source, reason=reason, switch_id=switch_id, status=status,
                                                   error=error, open_state=open_state, adapter_status=adapter_status)
