"""The bridge of the workbench adapter's events into the app. It keeps no per-project state in this
build, so a project switch has nothing to clear."""

import logging
from typing import Any

_log = logging.getLogger(__name__)


def reset_wba_project_event_state() -> None:
    """Forgets what the bridge holds for the project being left."""


async def dispatch_wba_pipe_event(event: dict[str, Any]) -> None:
    """Receives one event the workbench adapter pushed. Nothing in the app consumes them yet."""
    _log.debug("[wba_event_bridge] event type=%s", event.get("type") if isinstance(event, dict) else None)
