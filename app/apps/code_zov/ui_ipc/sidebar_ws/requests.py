"""Requests from other apps and from sidebars that a sidebar client serves: which client that is, and
documents opened in the code editor on its behalf."""

import importlib
from typing import Any

from app.apps.code_zov.client_presentation import normalize_client_instance_id
from app.apps.code_zov.host import file_ops_backend
from app.apps.code_zov.ui_ipc.notifications import emit_ui_ipc_rpc_notification
from app.apps.code_zov.ui_ipc.rpc_contract import UI_IPC_RPC_NOTIFICATION_SIDEBAR_DRAWER_CLOSE
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import _json_object, _live_host_client_ids
from app.libs.log_lines import trace_line

NO_LIVE_HOST = "Sidebar target client is not connected"


def require_live_sidebar_host(client_id: str) -> None:
    """Passes only for a client with a connected, registered sidebar host."""
    if not client_id or client_id not in _live_host_client_ids():
        raise ValueError(NO_LIVE_HOST)


def resolve_sidebar_request_client(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> tuple[str, dict[str, Any]]:
    """The sidebar client that serves the request and the params routed to it."""
    from app.apps.code_zov.ui_ipc import sidebar_window_state

    routing = importlib.import_module("app.apps.code_zov.ui_ipc.sidebar_file_open_routing")
    answer = routing.resolve_sidebar_file_open_target(
        params, sidebar_state=_json_object(sidebar_window_state.get_sidebar_window_state()),
        live_host_client_ids=_live_host_client_ids(),
        registered_presentations=dict(registry._client_presentations),
        active_windows=dict(registry._client_active_windows), requester_app_id=requester_app_id,
        require_presentation=require_presentation)
    if not (isinstance(answer, tuple) and len(answer) == 2 and isinstance(answer[0], str)
            and isinstance(answer[1], dict)):
        raise TypeError(f"sidebar routing answered {type(answer).__name__}, expected tuple[str, dict]")
    return answer


async def handle_sidebar_document_open(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> dict[str, Any]:
    client_id, routed = resolve_sidebar_request_client(params, require_presentation=require_presentation,
                                                       requester_app_id=requester_app_id)
    routed.setdefault("focus", False)
    page = normalize_client_instance_id(client_id)
    opened = await file_ops_backend.handle_host_open_request(
        routed, source_name=client_id, request_prefix="sidebar_rpc",
        external_source_context=_json_object(routed.get("target")), external_requester_app_id=requester_app_id,
        every_editor=page is None)
    ok = opened.get("ok")
    if not isinstance(ok, bool):
        raise TypeError(f"the open answered ok={type(ok).__name__}, not a boolean")
    if ok:
        surface = opened.get("surface")
        if surface is not None and not isinstance(surface, str):
            raise TypeError(f"the open answered surface={type(surface).__name__}, not text")
        # A host registered under its sid or as "main_page" has no page to close a drawer in.
        if surface != "sidebar" and page is not None:
            await emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_SIDEBAR_DRAWER_CLOSE,
                                               {"mobileOnly": True, "message": "Opening in code editor"},
                                               client_instance_id=client_id)
    return {"ok": True}


async def route_backend_open_request(_ns: Any, data: dict[str, Any], *, source_name: str = "sidebar_ipc",
                                     log_prefix: str = "[sidebar_ipc] agent_open",
                                     request_prefix: str = "sidebar") -> dict[str, Any]:
    open_data = dict(data)
    open_data.setdefault("focus", False)
    trace_line(f"{log_prefix} routing via host file_ops backend")
    return await file_ops_backend.handle_host_open_request(
        open_data, source_name=source_name, request_prefix=request_prefix,
        every_editor=normalize_client_instance_id(source_name) is None)
