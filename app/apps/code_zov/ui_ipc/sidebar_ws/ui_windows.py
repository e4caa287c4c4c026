"""Sidebar windows changed for the workbench page and the run profiles: the client is named in the
body ("main_page" by default), and no connection is left out of the notifications."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.projections import (_emit_sidebar_window_focused_global,
                                                             _sidebar_window_activated_payload)
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import _first_present, _json_object, _norm
from app.apps.code_zov.ui_ipc.sidebar_ws.windows import (DEFAULT_UI_CLIENT, _publish, _store,
                                                         forget_sidebar_window_runtime_state)


def _client_id(body: dict[str, Any]) -> str:
    return _norm(_first_present(body, "client_id", "clientId")) or DEFAULT_UI_CLIENT


async def _activate(body: dict[str, Any], client_id: str, host_id: str, default_source: str) -> dict[str, Any]:
    registry._client_active_windows[client_id] = host_id
    registry._client_active_shortcuts[client_id] = ""
    activated = _sidebar_window_activated_payload(client_id, host_id)
    if body.get("reveal_sidebar") is True:
        activated["revealSidebar"] = True
    await _emit_sidebar_window_focused_global(client_id, host_id, source=body.get("source") or default_source)
    return activated


async def _publish_global(body: dict[str, Any], result: dict[str, Any], default_source: str, *,
                          client_id: str | None = None, activated: dict[str, Any] | None = None) -> None:
    fields: dict[str, Any] = {}
    if activated:
        fields = {"activated_scope": "client", "client_id": client_id, "activated": activated}
    await _publish(result.get("state"), source=_norm(body.get("source")) or default_source, sidebar_scope="global",
                   **fields)


async def handle_ui_sidebar_window_create_request(params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    client_id = _client_id(body)
    result = _json_object(_store().create_sidebar_window(body))
    host_id = _norm(_json_object(result.get("window")).get("host_id"))
    activated = None
    if host_id and body.get("activate") is not False:
        activated = await _activate(body, client_id, host_id, "ui_sidebar_window_create")
    await _publish_global(body, result, "ui_sidebar_window_create", client_id=client_id, activated=activated)
    return result


async def handle_ui_sidebar_window_activate_request(params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    client_id = _client_id(body)
    result = _json_object(_store().activate_sidebar_window(body))
    host_id = _norm(_first_present(body, "host_id", "hostId"))
    activated = None
    if host_id:
        activated = await _activate({"source": body.get("source")}, client_id, host_id, "ui_sidebar_window_activate")
    await _publish_global(body, result, "ui_sidebar_window_activate", client_id=client_id, activated=activated)
    return result


async def handle_ui_sidebar_window_close_request(params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    client_id = _client_id(body)
    host_id = _norm(_first_present(body, "host_id", "hostId"))
    result = _json_object(_store().close_sidebar_window(body))
    for key in [key for key in registry._client_presentations if key[1] == host_id]:
        del registry._client_presentations[key]
    if _norm(registry._client_active_windows.get(client_id)) == host_id:
        registry._client_active_windows[client_id] = ""
    await _publish_global(body, result, "ui_sidebar_window_close")
    return result


async def handle_ui_sidebar_app_windows_close_request(params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    result = _json_object(_store().close_sidebar_app_windows(body))
    closed = result.get("closed")
    forget_sidebar_window_runtime_state([host for host in closed if isinstance(host, str)]
                                        if isinstance(closed, list) else [])
    await _publish_global(body, result, "ui_sidebar_app_windows_close")
    return result
