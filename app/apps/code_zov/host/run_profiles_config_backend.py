"""The project's run profile configuration. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_run_profiles_get_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.runProfiles.get is not available in this build")


async def handle_host_run_profiles_save_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.runProfiles.save is not available in this build")
