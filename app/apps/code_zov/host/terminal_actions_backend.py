"""Play: running the active file. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_run_active_file_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.file.run is not available in this build")
