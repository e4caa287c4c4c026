"""Agent-edit traffic from the app to the sidebar connections that take part in agent edits: one
notification to each peer, sent without waiting for answers."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SIDEBAR_IPC_RPC_NAMESPACE,
                                                           SIDEBAR_IPC_RPC_NOTIFICATION_EVENT)
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import _envelope, _ui_ipc_server

NO_PEER = "no agent edit peer available"
DOCUMENT_STATE_GET = "sidebar.agentEdits.documentState.get"
DECIDE = "sidebar.agentEdits.decide"


async def _notify_peers(method: str, payload: dict[str, Any], exclude_sid: str | None) -> dict[str, Any]:
    envelope = _envelope(method, payload)
    # A snapshot: peers that come or go while an emit is awaited do not change this round.
    peers = list(registry._agent_edit_peer_sids)
    sent = 0
    for sid in peers:
        if isinstance(exclude_sid, str) and exclude_sid and sid == exclude_sid:
            continue
        await _ui_ipc_server().emit(SIDEBAR_IPC_RPC_NOTIFICATION_EVENT, envelope, to=sid,
                                    namespace=SIDEBAR_IPC_RPC_NAMESPACE)
        sent += 1
    if sent:
        return {"ok": True, "queued": True, "peers": sent}
    return {"ok": False, "available": False, "error": NO_PEER}


async def request_agent_edit_document_state_from_peers(payload: dict[str, Any], *,
                                                       exclude_sid: str | None = None) -> dict[str, Any]:
    return await _notify_peers(DOCUMENT_STATE_GET, payload, exclude_sid)


async def forward_agent_edit_decision_to_peers(payload: dict[str, Any], *,
                                               exclude_sid: str | None = None) -> dict[str, Any]:
    return await _notify_peers(DECIDE, payload, exclude_sid)
