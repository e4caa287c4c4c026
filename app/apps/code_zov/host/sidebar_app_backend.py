"""Opening an app in the sidebar for another app's "sidebar.openApp" intent. The sidebar is not part
of this build yet, so every intent is refused with a plain error."""

from typing import Any


async def open_sidebar_app(
    *,
    app_id: str,
    params: dict[str, Any],
    client_id: str,
    operation_id: str,
    source_context: dict[str, Any] | None,
    requester_app_id: str | None,
) -> dict[str, Any]:
    raise RuntimeError("sidebar apps are not available in this build")
