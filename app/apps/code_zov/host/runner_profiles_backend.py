"""Run profile state and stopping a run. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_run_profile_state_get_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.runProfile.state.get is not available in this build")


async def handle_run_profile_stop_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.runProfile.stop is not available in this build")
