"""What the app knows about "/sidebar_ipc" connections: who registered as a sidebar host or an app
iframe under which client and app, the rooms they joined, and the per-client runtime state (active
window, presentations, shortcut). Runtime only: nothing here is saved."""

from typing import Any

from app.apps.code_zov.stores import get_preferences_store
from app.apps.code_zov.ui_ipc.sidebar_projection_transport import _client_room
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_ROOM, SIDEBAR_IPC_RPC_NOTIFICATION_PRESENCE,
                                                           SidebarNamespace)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _as_object as _json_object
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import _first_present, _norm, _now_ms
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _emit_rpc_notification, emit_sidebar_cwd_set
from app.libs.log_lines import log_line

__all__ = ["SidebarNamespace", "_client_room", "_first_present", "_json_object", "_norm"]

HOSTS_ROOM = "sidebar:hosts"
IFRAMES_ROOM = "sidebar:iframes"
AGENT_EDITS_ROOM = "sidebar:agent_edits"
AGENT_APP_IDS = frozenset({"yqh", "yqh-rs", "yqh_rs"})
AGENT_EDIT_CAPABILITIES = frozenset({"agentEdits", "agent_edits", "sidebar.agentEdits"})

_registered_hosts: set[str] = set()
_registered_iframes: set[str] = set()
_agent_edit_peer_sids: set[str] = set()
_client_ids_by_sid: dict[str, str] = {}
_app_ids_by_sid: dict[str, str] = {}
_client_presentations: dict[tuple[str, str], str] = {}
_client_active_windows: dict[str, str] = {}
_client_active_shortcuts: dict[str, str] = {}

# Connections with a registration in flight, and those of them whose disconnect already ran: such a
# registration must leave nothing behind when it resumes.
_registrations_in_flight: dict[str, int] = {}
_departed_mid_registration: set[str] = set()


def _app_room(app_id: Any) -> str:
    return f"sidebar:app:{_norm(app_id) or 'unknown'}"


def _app_id_aliases(app_id: Any) -> set[str]:
    app = _norm(app_id)
    if not app:
        return set()
    aliases = {app}
    if "-" in app:
        aliases.add(app.replace("-", "_"))
    if "_" in app:
        aliases.add(app.replace("_", "-"))
    if app in AGENT_APP_IDS:
        aliases |= AGENT_APP_IDS
    return aliases


def _payload_app_id(payload: dict[str, Any]) -> str:
    return _norm(_first_present(payload, "app", "app_id", "appId"))


def _has_agent_edit_capability(data: dict[str, Any]) -> bool:
    if data.get("agentEdits") is True or data.get("agent_edits") is True:
        return True
    capabilities = data.get("capabilities")
    if isinstance(capabilities, list) and {_norm(item) for item in capabilities} & AGENT_EDIT_CAPABILITIES:
        return True
    return _payload_app_id(data).lower() in AGENT_APP_IDS


def _is_agent_sidebar_tracking_enabled() -> bool:
    try:
        editor = _json_object(_json_object(get_preferences_store().get_preferences()).get("editor"))
        return bool(editor.get("trackAgentSidebarEdits", False))
    except Exception:
        return False


async def _resolve_client_id(ns: SidebarNamespace, sid: str, payload: dict[str, Any] | None = None) -> str:
    if payload is not None:
        client_id = _norm(payload.get("client_id"))
        if client_id:
            return client_id
    client_id = _norm(_client_ids_by_sid.get(sid))
    if client_id:
        return client_id
    try:
        session = _json_object(await ns.get_session(sid))
    except Exception:
        session = {}
    return _norm(session.get("clientId")) or sid


def _live_host_client_ids() -> set[str]:
    return {client for sid, client in _client_ids_by_sid.items() if client and sid in _registered_hosts}


def _departed(sid: str) -> bool:
    return sid in _departed_mid_registration


def _drop_registration(sid: str) -> None:
    """Undoes what a registration recorded for a connection that went away while it ran."""
    _registered_hosts.discard(sid)
    _registered_iframes.discard(sid)
    _agent_edit_peer_sids.discard(sid)
    _client_ids_by_sid.pop(sid, None)
    _app_ids_by_sid.pop(sid, None)


async def on_sidebar_register(ns: SidebarNamespace, sid: str, data: Any) -> None:
    _registrations_in_flight[sid] = _registrations_in_flight.get(sid, 0) + 1
    try:
        await _register(ns, sid, _json_object(data))
    finally:
        remaining = _registrations_in_flight.pop(sid) - 1
        if remaining:
            _registrations_in_flight[sid] = remaining
        else:
            _departed_mid_registration.discard(sid)


async def _register(ns: SidebarNamespace, sid: str, payload: dict[str, Any]) -> None:
    from app.apps.code_zov.ui_ipc.sidebar_ws.projections import _emit_client_state, _emit_sidebar_windows_changed

    role = str(payload.get("role") or "host").strip().lower()
    if role not in ("host", "iframe"):
        role = "host"
    client_id = _norm(payload.get("client_id") or payload.get("clientId")) or sid
    app_id = _payload_app_id(payload)

    async def step(awaitable) -> bool:
        await awaitable
        if _departed(sid):
            _drop_registration(sid)
            return False
        return True

    if not await step(ns.enter_room(sid, SIDEBAR_IPC_ROOM)):
        return
    if not await step(ns.enter_room(sid, _client_room(client_id))):
        return
    session = {"sidebarRole": role, "clientId": client_id}
    if app_id:
        session["appId"] = app_id
    if not await step(ns.save_session(sid, session)):
        return
    _client_ids_by_sid[sid] = client_id
    _app_ids_by_sid.pop(sid, None)
    if app_id:
        _app_ids_by_sid[sid] = app_id
    for alias in sorted(_app_id_aliases(app_id)):
        if not await step(ns.enter_room(sid, _app_room(alias))):
            return
    if role == "iframe":
        _registered_iframes.add(sid)
        role_room = IFRAMES_ROOM
    else:
        _registered_hosts.add(sid)
        role_room = HOSTS_ROOM
    if not await step(ns.enter_room(sid, role_room)):
        return
    if _has_agent_edit_capability(payload):
        _agent_edit_peer_sids.add(sid)
        if not await step(ns.enter_room(sid, AGENT_EDITS_ROOM)):
            return
    log_line(f"[sidebar_ipc] register sid={sid} role={role} app={app_id or '-'} ts={_now_ms()}")
    if not await step(_emit_presence(ns)):
        return
    if not await step(emit_sidebar_cwd_set(ns, to_sid=sid, reason="register")):
        return
    if not await step(_emit_client_state(ns, client_id, to_sid=sid)):
        return
    await step(_emit_sidebar_windows_changed(ns, client_id=client_id, to_sid=sid))


async def on_sidebar_disconnect(ns: SidebarNamespace, sid: str) -> None:
    if sid in _registrations_in_flight:
        _departed_mid_registration.add(sid)
    was_host = sid in _registered_hosts
    role_changed = was_host or sid in _registered_iframes
    _registered_hosts.discard(sid)
    _registered_iframes.discard(sid)
    _agent_edit_peer_sids.discard(sid)
    client_id = _client_ids_by_sid.get(sid)
    if was_host and client_id:
        for key in [key for key in _client_presentations if key[0] == client_id]:
            del _client_presentations[key]
    _client_ids_by_sid.pop(sid, None)
    _app_ids_by_sid.pop(sid, None)
    if role_changed:
        await _emit_presence(ns)


async def _emit_presence(ns: SidebarNamespace, *, to_sid: str | None = None) -> None:
    payload = {"hosts": len(_registered_hosts), "iframes": len(_registered_iframes)}
    if to_sid:
        await _emit_rpc_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_PRESENCE, payload, to_sid=to_sid)
        return
    await _emit_rpc_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_PRESENCE, payload, room=SIDEBAR_IPC_ROOM)
