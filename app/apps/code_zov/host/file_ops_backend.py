"""Opening and saving files for the UI host, the sidebars and Play. Not part of this build yet, so each request
is refused plainly."""

from typing import Any


async def handle_host_open_request(
    data: dict[str, Any],
    *,
    source_name: str,
    request_prefix: str = "ui_open",
    external_source_context: dict[str, Any] | None = None,
    external_requester_app_id: str | None = None,
) -> dict[str, Any]:
    raise RuntimeError("ui.host.file.open is not available in this build")


async def handle_host_save_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.file.save is not available in this build")
