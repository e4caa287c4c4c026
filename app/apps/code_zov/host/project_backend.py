"""The sidebars' project requests: look up, open and create. Not part of this build yet, so each request is
refused plainly."""

from typing import Any


async def handle_sidebar_project_lookup_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("sidebar.project.lookup is not available in this build")


async def handle_sidebar_project_open_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("sidebar.project.open is not available in this build")


async def handle_sidebar_project_create_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("sidebar.project.create is not available in this build")
