"""Diagnostics export into the active project. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_diagnostics_export(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.diagnostics.export is not available in this build")
