"""The sidebar's view of documents outside the project. It is not part of this build: every handoff
fails with a plain error."""

from typing import Any


async def open_external_document(*, path: str, project: str, client_id: str, request_id: str,
                                 source_context: dict[str, Any] | None, requester_app_id: str | None) -> None:
    raise RuntimeError("documents outside the project cannot be opened in this build")
