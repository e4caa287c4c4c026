"""Review of edits made by agents. No agent edit is pending in this build."""

from typing import Any


async def hydrate_agent_edit_document_state(params: dict[str, Any]) -> dict[str, Any]:
    return {"ok": True, "path": params.get("path"), "pending": []}


async def handle_editor_agent_edits_decide_request(params: dict[str, Any]) -> dict[str, Any]:
    raise ValueError("no pending agent edits")
