"""Mentions of the user's code delivered to the sidebar app they are meant for."""

import importlib
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_EVENT,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_MENTION)
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _envelope, _ui_ipc_server
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import (SidebarNamespace, _app_id_aliases, _app_room, _json_object,
                                                          _live_host_client_ids)
from app.libs.log_lines import trace_line


def _registered_peer_app_ids(skip_sid: str | None) -> set[str]:
    # Every name the registration answers to, as its rooms do: "yqh" also serves "yqh-rs".
    return {alias for sid, app in registry._app_ids_by_sid.items()
            if app and sid in registry._registered_iframes and sid != skip_sid for alias in _app_id_aliases(app)}


async def emit_sidebar_mention_targeted(payload: dict[str, Any], *, skip_sid: str | None = None) -> dict[str, Any]:
    """Sends a mention to the sidebar app it is meant for, leaving out `skip_sid`."""
    from app.apps.code_zov.ui_ipc import sidebar_window_state

    live = _live_host_client_ids()
    peers = _registered_peer_app_ids(skip_sid)
    routing = importlib.import_module("app.apps.code_zov.ui_ipc.sidebar_mention_routing")
    answer = routing.resolve_targeted_sidebar_mention(
        payload, sidebar_state=_json_object(sidebar_window_state.get_sidebar_window_state()),
        live_host_client_ids=live, registered_peer_app_ids=peers,
        registered_presentations=dict(registry._client_presentations))
    if not (isinstance(answer, tuple) and len(answer) == 2 and isinstance(answer[0], str)
            and isinstance(answer[1], dict)):
        raise TypeError(f"mention routing answered {type(answer).__name__}, expected tuple[str, dict]")
    app_id, routed = answer
    server = _ui_ipc_server()
    await server.emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, _envelope(SIDEBAR_IPC_RPC_NOTIFICATION_MENTION, routed),
                      namespace=SIDEBAR_IPC_RPC_NAMESPACE, room=_app_room(app_id), skip_sid=skip_sid)
    return {"ok": True, "app_id": app_id, "conversation_id": routed["conversation_id"], "target": routed["target"]}


async def on_sidebar_mention(ns: SidebarNamespace, sid: str, data: Any) -> dict[str, Any]:
    payload = _json_object(data)
    if not payload:
        raise ValueError("missing mention payload")
    trace_line(f"[sidebar_ipc] mention from={sid} path={payload.get('path')}")
    return await emit_sidebar_mention_targeted(payload, skip_sid=sid)
