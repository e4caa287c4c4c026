"""The edit tracker's events for the UI clients: every edit record and tracking status goes to the
room "ui_ipc" as "ui.editTracking.changed" (its "event" says which), and "ui.host.editTracking.status.get"
answers the current status. The tracker is subscribed once the first browser UI client connects, so
edits are worked out only while someone can be told."""

import asyncio
import logging
from typing import Any

from app.apps.code_zov import edit_tracker
from app.apps.code_zov.ui_ipc.notifications import emit_ui_ipc_rpc_notification

logger = logging.getLogger(__name__)

# Beside the UI contract: the app's own method and notification.
UI_IPC_RPC_METHOD_HOST_EDIT_TRACKING_STATUS_GET = "ui.host.editTracking.status.get"
UI_IPC_RPC_NOTIFICATION_EDIT_TRACKING_CHANGED = "ui.editTracking.changed"

# The loop the events are sent from: the one the last browser client connected on.
_loop: asyncio.AbstractEventLoop | None = None
_token: str | None = None
_sending: set[asyncio.Task] = set()


async def _send(payload: dict[str, Any]) -> None:
    try:
        await emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_EDIT_TRACKING_CHANGED, payload)
    except Exception as error:
        logger.warning("[edit_tracking] %s not sent: %s", payload.get("event"), error)


def _start_sending(payload: dict[str, Any]) -> None:
    task = asyncio.get_running_loop().create_task(_send(payload), name="edit_tracking_event")
    _sending.add(task)
    task.add_done_callback(_sending.discard)


def _forward(payload: dict[str, Any]) -> None:
    """The subscriber: called on the tracker's thread, it hands the payload to the loop."""
    loop = _loop
    if loop is None:
        return
    try:
        loop.call_soon_threadsafe(_start_sending, dict(payload))
    except RuntimeError:
        pass  # the loop has closed: no UI client is left to tell


def forward_edit_tracking() -> None:
    """Called on the loop when a browser UI client connects."""
    global _loop, _token
    _loop = asyncio.get_running_loop()
    if _token is None:
        _token = edit_tracker.subscribe(_forward)


async def handle_edit_tracking_status_get() -> dict[str, Any]:
    return {"ok": True, "data": edit_tracker.get_tracking_status()}
