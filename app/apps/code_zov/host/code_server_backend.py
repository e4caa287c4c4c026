"""The language back-end switch of the UI host. The managed code-server is not part of this build yet, so the
switch is refused plainly."""

from typing import Any


async def handle_host_language_backend_set_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.languageBackend.set is not available in this build")
