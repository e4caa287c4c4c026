"""The sidebar's shortcut and drawer controls: a client's active shortcut, the request to its sidebars
to refresh it, and drawer commands relayed to the other sidebar connections."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import SIDEBAR_IPC_RPC_NOTIFICATION_ACTIVE_SHORTCUT_REFRESH
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _emit_sidebar_control_notification
from app.apps.code_zov.ui_ipc.sidebar_ws.projections import _emit_client_state
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import SidebarNamespace, _client_room, _resolve_client_id
from app.apps.code_zov.ui_ipc.sidebar_ws.windows import _set_active_shortcut


async def _refresh_active_shortcut(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> None:
    """Every connection of the client, the sender's own included."""
    client_id = await _resolve_client_id(ns, sid, params)
    await _emit_sidebar_control_notification(ns, SIDEBAR_IPC_RPC_NOTIFICATION_ACTIVE_SHORTCUT_REFRESH, params,
                                             room=_client_room(client_id))


async def _relay_to_other_sidebars(ns: SidebarNamespace, sid: str, method: str, params: dict[str, Any]) -> None:
    await _emit_sidebar_control_notification(ns, method, params, skip_sid=sid)


async def _active_shortcut_set(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    client_id = await _resolve_client_id(ns, sid, params)
    result = _set_active_shortcut(client_id, params)
    await _emit_client_state(ns, client_id, skip_sid=sid)
    return result


async def _active_shortcut_refresh(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    await _refresh_active_shortcut(ns, sid, params)
    return {"ok": True}


def _drawer_relay(method: str):
    async def relay(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
        await _relay_to_other_sidebars(ns, sid, method, params)
        return {"ok": True}
    return relay
