"""Announcing a changed open state: the facts go on the bus, whose open-state handlers notify
editors and the UI."""

from typing import Any

from app.apps.code_zov.open_state_events import publish_open_state_changed


async def _emit_open_state_changed(open_state: dict[str, Any], *, client_foreground: dict[str, Any] | None = None,
                                   source: str | None = None, request_id: str | None = None,
                                   project_generation: int | None = None) -> None:
    await publish_open_state_changed(open_state, client_foreground=client_foreground, source=source,
                                     request_id=request_id, project_generation=project_generation)


async def editor_runtime_emit_open_state_changed(open_state: dict[str, Any], *,
                                                 client_foreground: dict[str, Any] | None = None,
                                                 source: str | None = None, request_id: str | None = None,
                                                 project_generation: int | None = None) -> None:
    await _emit_open_state_changed(open_state, client_foreground=client_foreground, source=source,
                                   request_id=request_id, project_generation=project_generation)
