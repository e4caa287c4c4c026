"""Entry points for requests from other apps and the UI host that a sidebar client serves."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_ws.registry import _live_host_client_ids, _norm

NO_LIVE_HOST = "Sidebar target client is not connected"


def require_live_sidebar_host(client_id: str) -> None:
    """Passes only for a client with a connected, registered sidebar host."""
    client = _norm(client_id)
    if not client or client not in _live_host_client_ids():
        raise ValueError(NO_LIVE_HOST)


def resolve_sidebar_request_client(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> tuple[str, dict[str, Any]]:
    """The sidebar client that serves the request and the params routed to it."""
    raise ValueError(NO_LIVE_HOST)


async def handle_sidebar_document_open(
    params: dict[str, Any], *, require_presentation: bool = False, requester_app_id: str
) -> dict[str, Any]:
    resolve_sidebar_request_client(params, require_presentation=require_presentation,
                                   requester_app_id=requester_app_id)
    return {"ok": True}


async def emit_sidebar_mention_targeted(payload: dict[str, Any], *, skip_sid: str | None = None) -> dict[str, Any]:
    """Sends an editor mention to the sidebar it is meant for."""
    raise ValueError(NO_LIVE_HOST)

