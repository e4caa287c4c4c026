"""The code inspector's projection as the editor reports it; the last report is kept."""

from typing import Any

_last_projection: dict[str, Any] = {}


async def publish_code_inspector_projection(params: dict[str, Any], *, source_client: str) -> dict[str, Any]:
    _last_projection.clear()
    _last_projection.update(params, source_client=source_client)
    return {"ok": True}
