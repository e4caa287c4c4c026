"""Recent files and a client's foreground document. Not part of this build yet, so each request is refused
plainly."""

from typing import Any


async def handle_host_client_foreground_clear_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.clientForeground.clear is not available in this build")


async def handle_host_recent_file_close_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.recentFile.close is not available in this build")
