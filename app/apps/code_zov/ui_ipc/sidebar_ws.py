"""The sidebar IPC's entry points for requests from other apps. No sidebar host can register in this
build yet, so there is never a live sidebar client to serve a request."""

from typing import Any

NO_LIVE_HOST = "Sidebar target client is not connected"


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
