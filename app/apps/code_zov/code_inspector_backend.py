"""The code inspector's projection as the editor publishes it (each report replaces the app's current
one), and the UI host's commands on it: run a query in the client's editors, read, or clear it."""

from typing import Any

from app.apps.code_zov.code_inspector_projection import (CodeInspectorProjection, clear_code_inspector_projection_state,
                                                       get_code_inspector_projection, replace_code_inspector_projection)
from app.apps.code_zov.monaco_editor import editor_ws
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EDITOR_RPC_NOTIFICATION_CODE_INSPECTOR_COMMAND
from app.libs.error_text import echoed

_STATUSES = ("loading", "ready", "empty", "unsupported", "error")
_MODES = ("references", "implementations", "callHierarchy", "symbols")
_COMMANDS = ("run", "get", "clear")


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


def _projection(params: dict[str, Any]) -> CodeInspectorProjection:
    status, mode = params.get("status"), params.get("mode")
    target, summary, tree = params.get("target"), params.get("summary"), params.get("tree")
    request_id = params.get("requestId")
    return {"revision": _int(params.get("revision")), "requestId": request_id if isinstance(request_id, str) else "",
            "requestSequence": _int(params.get("requestSequence")),
            "status": status if status in _STATUSES else "error", "mode": mode if mode in _MODES else "references",
            "target": dict(target) if isinstance(target, dict) else {},
            "summary": dict(summary) if isinstance(summary, dict) else {},
            "tree": list(tree) if isinstance(tree, list) else [], "error": params.get("error")}


async def publish_code_inspector_projection(params: dict[str, Any], *, source_client: str) -> dict[str, Any]:
    replace_code_inspector_projection(_projection(params))
    return {"ok": True}


async def handle_code_inspector_command(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    """"run" asks the requesting client's editors for a query ("mode", and the "target" they know:
    path and position); they answer by publishing the projection. "get" reads and "clear" empties it."""
    command = params.get("command")
    if command not in _COMMANDS:
        raise ValueError(f"Unknown code inspector command: {echoed(command)}")
    if command == "get":
        return {"ok": True, "projection": get_code_inspector_projection()}
    if command == "clear":
        clear_code_inspector_projection_state()
        return {"ok": True, "projection": None}
    mode, target = params.get("mode"), params.get("target")
    if mode not in _MODES:
        raise ValueError(f"Unknown code inspector mode: {echoed(mode)}")
    if target is not None and not isinstance(target, dict):
        raise ValueError("Code inspector target must be an object")
    request_id = params.get("requestId")
    command_params = {"command": "run", "mode": mode, "target": dict(target or {}),
                      "requestId": request_id if isinstance(request_id, str) else ""}
    await editor_ws.editor_runtime_emit_client_notification(EDITOR_RPC_NOTIFICATION_CODE_INSPECTOR_COMMAND,
                                                            command_params, client_instance_id=source_name)
    return {"ok": True, "sent": command_params}
