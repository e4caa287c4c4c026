"""Addressed notifications about sidebar windows, built without I/O: each travels on the sidebar
lane ("/sidebar_ipc") or the UI lane ("/ui_ipc") to every client, one client or one connection."""

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal

from app.apps.code_zov.ui_ipc.rpc_contract import (UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_ACTIVATED,
                                                   UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_READINESS_CHANGED,
                                                   UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOWS_CHANGED)
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_RPC_NOTIFICATION_CLIENT_STATE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_ACTIVATED,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_READINESS_CHANGED,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_WINDOWS_CHANGED)

JsonObject = dict[str, Any]
SidebarProjectionScope = Literal["client", "global"]


@dataclass(frozen=True, slots=True)
class SidebarProjection:
    lane: str
    method: str
    payload: JsonObject
    scope: str = "global"
    target: str | None = None
    exclude_connection: str | None = None


def _trimmed(value: str | None) -> str:
    return value.strip() if value else ""


def build_client_state_projection(client_id: str, active_shortcut: str | None, *, connection: str | None = None,
                                  exclude_connection: str | None = None, timestamp_ms: int) -> SidebarProjection:
    client = _trimmed(client_id)
    payload = {"client_id": client, "clientId": client, "activeShortcutId": _trimmed(active_shortcut),
               "ts": timestamp_ms}
    if connection:
        return SidebarProjection("sidebar", SIDEBAR_IPC_RPC_NOTIFICATION_CLIENT_STATE, payload, "connection",
                                 connection)
    return SidebarProjection("sidebar", SIDEBAR_IPC_RPC_NOTIFICATION_CLIENT_STATE, payload, "client", client,
                             exclude_connection)


def build_window_snapshot_projection(state: JsonObject, *, client_id: str | None = None,
                                     connection: str | None = None,
                                     exclude_connection: str | None = None) -> tuple[SidebarProjection,
                                                                                      SidebarProjection]:
    ui = SidebarProjection("ui", UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOWS_CHANGED, state)
    method = SIDEBAR_IPC_RPC_NOTIFICATION_WINDOWS_CHANGED
    if connection:
        sidebar = SidebarProjection("sidebar", method, state, "connection", connection)
    elif client_id:
        sidebar = SidebarProjection("sidebar", method, state, "client", client_id, exclude_connection)
    else:
        sidebar = SidebarProjection("sidebar", method, state, "global", client_id, exclude_connection)
    return ui, sidebar


def build_window_change_projection(state: JsonObject, *, scope: str, activated_scope: str, client_id: str | None,
                                   activated: JsonObject, readiness: JsonObject,
                                   exclude_connection: str | None) -> Sequence[SidebarProjection]:
    if not state:
        return ()
    entries = (
        (activated, UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_ACTIVATED, SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_ACTIVATED,
         activated_scope),
        (readiness, UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOW_READINESS_CHANGED,
         SIDEBAR_IPC_RPC_NOTIFICATION_WINDOW_READINESS_CHANGED, "global"),
        (state, UI_IPC_RPC_NOTIFICATION_SIDEBAR_WINDOWS_CHANGED, SIDEBAR_IPC_RPC_NOTIFICATION_WINDOWS_CHANGED, scope),
    )
    projections: list[SidebarProjection] = []
    for payload, ui_method, sidebar_method, entry_scope in entries:
        if not payload:
            continue
        projections.append(SidebarProjection("ui", ui_method, payload))
        sidebar_scope = "client" if entry_scope == "client" and client_id else "global"
        projections.append(SidebarProjection("sidebar", sidebar_method, payload, sidebar_scope, client_id,
                                             exclude_connection))
    return tuple(projections)
