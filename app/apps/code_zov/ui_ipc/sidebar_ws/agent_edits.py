"""The sidebar's draft and agent-edit methods, served by the draft-state and agent-edit review back
ends; a review signal for an edited file may also navigate the code editor to it."""

import importlib
from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import SidebarNamespace, _is_agent_sidebar_tracking_enabled
from app.apps.code_zov.ui_ipc.sidebar_ws.requests import route_backend_open_request
from app.libs.log_lines import trace_line

SOURCE_NAME = "sidebar_ipc_rpc"
DRAFTS = "app.apps.code_zov.host.draft_state_backend"
REVIEWS = "app.apps.code_zov.host.agent_edit_review_backend"
TRACKING_OFF = "trackAgentSidebarEdits disabled"


def _object_answer(operation: str, answer: Any) -> dict[str, Any]:
    if not isinstance(answer, dict):
        raise TypeError(f"{operation} answered {type(answer).__name__}, not a JSON object")
    return answer


def _backend_method(module: str, operation: str, *, pass_sid: bool = False, makes_peer: bool = False):
    async def handle(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
        if makes_peer:
            # Before the back end runs: a peer that asked stays one even when the back end fails.
            registry._agent_edit_peer_sids.add(sid)
        handler = getattr(importlib.import_module(module), operation)
        extra = {"source_sid": sid} if pass_sid else {}
        return _object_answer(operation, await handler(params, source_name=SOURCE_NAME, **extra))
    return handle


async def _file_edit(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    signal = importlib.import_module(REVIEWS).handle_sidebar_file_edit_review_signal
    review = _object_answer("handle_sidebar_file_edit_review_signal",
                            await signal(params, source_name=SOURCE_NAME, source_sid=sid))
    if not _is_agent_sidebar_tracking_enabled():
        trace_line(f"[sidebar_ipc_rpc] file_edit tracking signal; navigation skipped: {TRACKING_OFF}")
        return {"ok": True, "review": review, "navigation": "skipped", "reason": TRACKING_OFF}
    await route_backend_open_request(ns, params, source_name=SOURCE_NAME, log_prefix="[sidebar_ipc_rpc] file_edit",
                                     request_prefix="sidebar_rpc")
    return {"ok": True, "review": review, "navigation": "routed"}
