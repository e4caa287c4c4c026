"""Draft requests of the UI host. Drafts are not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_draft_discard_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.draft.discard is not available in this build")
