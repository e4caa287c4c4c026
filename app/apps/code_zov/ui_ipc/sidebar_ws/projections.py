"""Window and client state sent straight from the caller's task: the client's state, the window
snapshot on both lanes, and the focus of a stateful app window to every sidebar of that app."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_projection_service import (SidebarProjection,
                                                                  build_client_state_projection,
                                                                  build_window_snapshot_projection)
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_ROOM, SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_EVENT,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_FOCUSED)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _first_present, _now_ms
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import (_emit_rpc_notification, _emit_ui_ipc_sidebar_notification,
                                                        _envelope, _ui_ipc_server)
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import (SidebarNamespace, _app_room, _client_room, _json_object,
                                                          _norm)


def _window_state() -> dict[str, Any]:
    # Looked up at call time: the window store is loaded with its preferences.
    from app.apps.code_zov.ui_ipc import sidebar_window_state

    return sidebar_window_state.get_sidebar_window_state()


async def _deliver_direct_projection(ns: SidebarNamespace, projection: SidebarProjection) -> None:
    if projection.lane == "ui":
        await _emit_ui_ipc_sidebar_notification(projection.method, projection.payload)
    elif projection.scope == "connection":
        await _emit_rpc_notification(ns, projection.method, projection.payload, to_sid=projection.target,
                                     room=SIDEBAR_IPC_ROOM, skip_sid=projection.exclude_connection)
    elif projection.scope == "client":
        await _emit_rpc_notification(ns, projection.method, projection.payload,
                                     room=_client_room(projection.target or ""),
                                     skip_sid=projection.exclude_connection)
    else:
        await _emit_rpc_notification(ns, projection.method, projection.payload, room=SIDEBAR_IPC_ROOM,
                                     skip_sid=projection.exclude_connection)


async def _emit_client_state(ns: SidebarNamespace, client_id: str, *, to_sid: str | None = None,
                             skip_sid: str | None = None) -> None:
    shortcut = registry._client_active_shortcuts.get(_norm(client_id))
    projection = build_client_state_projection(client_id, shortcut, timestamp_ms=_now_ms(), connection=to_sid,
                                               exclude_connection=skip_sid)
    await _deliver_direct_projection(ns, projection)


async def _emit_sidebar_windows_changed(ns: SidebarNamespace, *, client_id: str | None = None,
                                        to_sid: str | None = None, skip_sid: str | None = None) -> None:
    ui, sidebar = build_window_snapshot_projection(_window_state(), client_id=client_id, connection=to_sid,
                                                   exclude_connection=skip_sid)
    await _deliver_direct_projection(ns, ui)
    await _deliver_direct_projection(ns, sidebar)



def _sidebar_window_focus_payload(client_id: str, host_id: str, source: str = "") -> dict[str, Any]:
    client, host = _norm(client_id), _norm(host_id)
    if not host:
        return {}
    slots = _json_object(_json_object(_window_state()).get("slots"))
    slot = _json_object(slots.get(host))
    if not slot:
        return {}
    app_id = _norm(_first_present(slot, "app_id", "appId"))
    if not app_id:
        return {}
    if not any(slot.get(key) for key in ("stateful", "token_id", "tokenId", "console_worker_id",
                                         "consoleWorkerId")):
        return {}
    state_kind = _norm(_first_present(slot, "state_kind", "stateKind"))
    query_state = _json_object(_first_present(slot, "query_state", "queryState"))
    restore_url = _norm(_first_present(slot, "restore_url", "restoreUrl", "url"))
    token_id = _norm(_first_present(slot, "token_id", "tokenId"))
    worker_id = _norm(_first_present(slot, "console_worker_id", "consoleWorkerId"))
    return {"app_id": app_id, "appId": app_id, "client_id": client, "clientId": client, "host_id": host,
            "hostId": host, "state_kind": state_kind, "stateKind": state_kind, "query_state": query_state,
            "queryState": dict(query_state), "url": _norm(slot.get("url")), "restore_url": restore_url,
            "restoreUrl": restore_url, "token_id": token_id, "tokenId": token_id,
            "console_worker_id": worker_id, "consoleWorkerId": worker_id, "focused": True,
            "source": _norm(source), "ts": _now_ms()}


async def _emit_sidebar_window_focused_global(client_id: str, host_id: str, *, source: str = "",
                                              skip_sid: str | None = None) -> dict[str, Any]:
    record = _sidebar_window_focus_payload(client_id, host_id, source)
    app_id = _norm(record.get("app_id"))
    if not app_id:
        return {}
    server = _ui_ipc_server()
    await server.emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT,
                      _envelope(SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_FOCUSED, record),
                      namespace=SIDEBAR_IPC_RPC_NAMESPACE, room=_app_room(app_id), skip_sid=skip_sid)
    return record


def _sidebar_window_activated_payload(client_id: str, host_id: str) -> dict[str, Any]:
    client, host = _norm(client_id), _norm(host_id)
    return {"client_id": client, "clientId": client, "host_id": host, "hostId": host, "ts": _now_ms()}
