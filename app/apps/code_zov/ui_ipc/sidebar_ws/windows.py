"""Sidebar windows seen from the sidebar: the launcher catalog and window state, window creation,
activation, close, readiness and presentation, and the per-client active window and shortcut. The
window store changes and saves first; the runtime maps and notifications follow."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import SIDEBAR_IPC_RPC_NAMESPACE
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.projections import (_emit_client_state, _emit_sidebar_window_focused_global,
                                                             _sidebar_window_activated_payload)
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import (SidebarNamespace, _first_present, _json_object, _norm,
                                                          _resolve_client_id)

MAX_PRESENTATION_IDENTITY = 512
DEFAULT_UI_CLIENT = "main_page"


def _store():
    # Looked up at call time: the window store reads its preferences when an operation runs.
    from app.apps.code_zov.ui_ipc import sidebar_window_state

    return sidebar_window_state


async def _publish(state: Any, **fields: Any) -> None:
    from app.apps.code_zov.sidebar_window_events import publish_sidebar_window_state_changed

    await publish_sidebar_window_state_changed(_json_object(state), **fields)



def _result_state(result: Any) -> dict[str, Any]:
    return _json_object(_json_object(result).get("state"))


def _window_host_id(result: Any) -> str:
    return _norm(_json_object(_json_object(result).get("window")).get("host_id"))


def _source(params: dict[str, Any], default: str) -> Any:
    return params.get("source") or default


def _fact_source(params: dict[str, Any], default: str) -> str:
    return _norm(params.get("source")) or default


async def update_sidebar_window_readiness_global(payload: dict[str, Any]) -> dict[str, Any]:
    result = _json_object(_store().update_sidebar_window_readiness(payload))
    await _publish(result.get("state"), source=_norm(payload.get("source")) or "ui_sidebar_window_readiness_update",
                   sidebar_scope="global", readiness=result)
    return result


def forget_sidebar_window_runtime_state(host_ids: list[str]) -> None:
    for host_id in host_ids:
        if not isinstance(host_id, str):
            raise TypeError(f"a host id must be text, not {type(host_id).__name__}")
    hosts = {_norm(host_id) for host_id in host_ids} - {""}
    if not hosts:
        return
    for key in [key for key in registry._client_presentations if key[1] in hosts]:
        del registry._client_presentations[key]
    for client_id, host_id in list(registry._client_active_windows.items()):
        if _norm(host_id) in hosts:
            registry._client_active_windows[client_id] = ""


async def handle_sidebar_window_presentation_update_request(ns: SidebarNamespace, sid: str,
                                                            params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    if sid not in registry._registered_hosts:
        raise ValueError("presentation update requires a registered host client")
    client_id = await _resolve_client_id(ns, sid)
    host_id = _norm(_first_present(body, "host_id", "hostId"))
    presentation_id = _norm(_first_present(body, "presentation_id", "presentationId"))
    if not client_id or not host_id:
        raise ValueError("presentation update requires client and host identity")
    if max(len(client_id), len(host_id), len(presentation_id)) > MAX_PRESENTATION_IDENTITY:
        raise ValueError("presentation identity is too long")
    if not presentation_id:
        registry._client_presentations.pop((client_id, host_id), None)
        return {"ok": True, "client_id": client_id, "host_id": host_id, "registered": False}
    _store().activate_sidebar_window({"host_id": host_id})
    registry._client_presentations[(client_id, host_id)] = presentation_id
    return {"ok": True, "client_id": client_id, "host_id": host_id, "presentation_id": presentation_id,
            "registered": True}


def _set_active_shortcut(client_id: str, body: dict[str, Any]) -> dict[str, Any]:
    """A client shows one window or one shortcut: a shortcut set clears the active window."""
    shortcut_id = _norm(_first_present(body, "shortcutId", "activeShortcutId"))
    registry._client_active_shortcuts[client_id] = shortcut_id
    if shortcut_id:
        registry._client_active_windows[client_id] = ""
    return {"ok": True, "client_id": client_id, "activeShortcutId": shortcut_id}


async def handle_ui_sidebar_active_shortcut_set_request(params: dict[str, Any]) -> dict[str, Any]:
    body = _json_object(params)
    return _set_active_shortcut(_norm(_first_present(body, "client_id", "clientId")) or DEFAULT_UI_CLIENT, body)


async def _activate_for_client(ns: SidebarNamespace, sid: str, client_id: str, host_id: str,
                               source: Any) -> dict[str, Any]:
    registry._client_active_windows[client_id] = host_id
    registry._client_active_shortcuts[client_id] = ""
    activated = _sidebar_window_activated_payload(client_id, host_id)
    await _emit_sidebar_window_focused_global(client_id, host_id, source=source, skip_sid=sid)
    await _emit_client_state(ns, client_id, skip_sid=sid)
    return activated


async def _launcher_catalog_get(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    return {"ok": True, "apps": _store().list_launcher_apps()}


async def _windows_list(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    return _store().get_sidebar_window_state()


async def _window_create(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    client_id = await _resolve_client_id(ns, sid, params)
    result = _store().create_sidebar_window(params)
    host_id = _window_host_id(result)
    source = _source(params, "sidebar_window_create")
    activated = None
    if host_id and params.get("activate") is not False:
        activated = await _activate_for_client(ns, sid, client_id, host_id, source)
    await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_create"), sidebar_scope="client",
                   activated_scope="client" if activated else None, client_id=client_id, activated=activated,
                   skip_sidebar_sid=sid)
    return result


async def open_sidebar_app_window(params: dict[str, Any]) -> dict[str, Any]:
    """A window created for a client on behalf of no sidebar connection, so nobody is left out."""
    from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _ui_ipc_server

    ns = _ui_ipc_server().namespace_handlers[SIDEBAR_IPC_RPC_NAMESPACE]
    return await _window_create(ns, "", params)


async def _window_open_url(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    client_id = await _resolve_client_id(ns, sid, params)
    result = _store().open_sidebar_window_url(params)
    host_id = _window_host_id(result)
    source = _source(params, "sidebar_window_state_update")
    if host_id and params.get("activate"):
        activated = await _activate_for_client(ns, sid, client_id, host_id, source)
        await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_state_update"),
                       sidebar_scope="global", activated_scope="client",
                       client_id=client_id, activated=activated, skip_sidebar_sid=sid)
    else:
        await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_state_update"),
                       sidebar_scope="global")
    return result


async def _window_activate(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    client_id = await _resolve_client_id(ns, sid, params)
    result = _store().activate_sidebar_window(params)
    host_id = _norm(_first_present(params, "host_id", "hostId"))
    source = _source(params, "sidebar_window_activate")
    activated = await _activate_for_client(ns, sid, client_id, host_id, source)
    await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_activate"),
                   sidebar_scope="client", activated_scope="client", client_id=client_id, activated=activated,
                   skip_sidebar_sid=sid)
    return result


async def _window_presentation_update(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    return await handle_sidebar_window_presentation_update_request(ns, sid, params)


async def _window_close(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    client_id = await _resolve_client_id(ns, sid, params)
    result = _store().close_sidebar_window(params)
    host_id = _norm(_first_present(params, "host_id", "hostId"))
    for key in [key for key in registry._client_presentations if key[1] == host_id]:
        del registry._client_presentations[key]
    if _norm(registry._client_active_windows.get(client_id)) == host_id:
        registry._client_active_windows[client_id] = ""
        await _emit_client_state(ns, client_id, skip_sid=sid)
    await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_close"),
                   sidebar_scope="global", skip_sidebar_sid=sid)
    return result


async def _window_readiness_update(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    result = _store().update_sidebar_window_readiness(params)
    await _publish(_result_state(result), source=_fact_source(params, "sidebar_window_readiness_update"),
                   sidebar_scope="global", readiness=_json_object(result), skip_sidebar_sid=sid)
    return result
