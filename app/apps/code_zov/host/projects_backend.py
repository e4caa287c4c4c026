"""The Projects view's requests: list, open, remove and reset. Not part of this build yet, so each request is
refused plainly."""

from typing import Any


async def handle_projects_list() -> dict[str, Any]:
    raise RuntimeError("ui.host.projects.list is not available in this build")


async def handle_projects_reset(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.projects.reset is not available in this build")


async def handle_projects_remove(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.projects.remove is not available in this build")


async def handle_projects_open(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.projects.open is not available in this build")
