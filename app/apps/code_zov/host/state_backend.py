"""Scroll positions of the UI host's files. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_file_scroll_update_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.state.fileScroll.update is not available in this build")
