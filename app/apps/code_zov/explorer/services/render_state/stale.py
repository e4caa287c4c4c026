"""What every render-state handler shares: the drop of a fact whose project generation is no
longer current, and the copy of a list from a fact's payload."""

import logging
from typing import Any

from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import WorkerEvent

logger = logging.getLogger("app.apps.code_zov.explorer.services.render_state")

PROJECT_EVENT_SOURCE = "explorer_render_state:project_event"


def _fact_generation(event: WorkerEvent) -> int | None:
    generation = event.project_generation
    if generation is not None and (isinstance(generation, bool) or not isinstance(generation, int)):
        raise TypeError(f"project_generation is a {type(generation).__name__}, not an integer")
    return generation


def project_of(event: WorkerEvent) -> str | None:
    """The fact's project root; none for a fact of no project (none or empty)."""
    project = event.project_root
    if project is None or project == "":
        return None
    if not isinstance(project, str):
        raise TypeError(f"project_root is a {type(project).__name__}, not text")
    return project


def dropped_as_stale(event: WorkerEvent, project: str, source: str, message: str, *named: Any) -> bool:
    """True, after counting the drop under `source` and logging `message` (its arguments `named`, then
    the project, the fact's generation and the current one), when the fact carries a generation that
    is not its project's current one."""
    generation = _fact_generation(event)
    if generation is None or event_bus.current_project_generation(project) == generation:
        return False
    if not isinstance(event.type, str):
        raise TypeError(f"type is a {type(event.type).__name__}, not text")
    event_bus.record_stale_drop(source, event.type)
    logger.debug(message, *named, project, generation, event_bus.current_project_generation(project))
    return True


def _is_stale_project_event(event: WorkerEvent, project: str) -> bool:
    return dropped_as_stale(event, project, PROJECT_EVENT_SOURCE,
                            "[explorer_render_state] dropped stale %s project=%s generation=%s current=%s", event.type)


def _payload(event: WorkerEvent) -> dict:
    payload = event.payload
    if not isinstance(payload, dict):
        raise TypeError(f"payload is a {type(payload).__name__}, not an object")
    return payload


def _event_payload_object_list(event: WorkerEvent, key: str) -> list[Any]:
    value = _payload(event).get(key)
    return list(value) if isinstance(value, list) else []
