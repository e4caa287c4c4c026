"""Notifications that sidebar connections send on "/sidebar_ipc": drawer commands and state relayed
to the other sidebars, a shortcut refresh for one client, mentions, and the working directory
announced again. Any other method is ignored."""

from typing import Any

from app.apps.code_zov.ui_ipc import sidebar_rpc_contract as contract
from app.apps.code_zov.ui_ipc.sidebar_ws.controls import _refresh_active_shortcut, _relay_to_other_sidebars
from app.apps.code_zov.ui_ipc.sidebar_ws.mentions import on_sidebar_mention
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _announce_cwd_to_every_sidebar
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import SidebarNamespace

_RELAYED = (contract.SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_STATE, contract.SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_OPEN,
            contract.SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_CLOSE, contract.SIDEBAR_IPC_RPC_NOTIFICATION_DRAWER_TOGGLE)


async def _dispatch_sidebar_rpc_notification(ns: SidebarNamespace, sid: str, method: str,
                                             params: dict[str, Any]) -> None:
    if not (isinstance(sid, str) and isinstance(method, str) and isinstance(params, dict)):
        raise TypeError("a sidebar notification takes a connection id, a method name and a params object")
    if method in _RELAYED:
        await _relay_to_other_sidebars(ns, sid, method, params)
    elif method == contract.SIDEBAR_IPC_RPC_NOTIFICATION_ACTIVE_SHORTCUT_REFRESH:
        await _refresh_active_shortcut(ns, sid, params)
    elif method == contract.SIDEBAR_IPC_RPC_NOTIFICATION_MENTION:
        await on_sidebar_mention(ns, sid, params)
    elif method == contract.SIDEBAR_IPC_RPC_NOTIFICATION_CWD_SET:
        await _announce_cwd_to_every_sidebar(ns, params)
