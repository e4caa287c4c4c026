"""What a change of the installed extensions means for the open editors: a new set of active
grammars (the registry's `TextmateProjectionChanged` fact) reaches every editor window as
"editor.textmate.projectionChanged", so each fetches the grammar catalog again."""

from typing import Any

from app.apps.code_zov.monaco_editor.editor_ws import editor_runtime_emit_room_event
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent

_registered = False


async def _handle_textmate_projection_changed(event: WorkerEvent) -> None:
    payload: Any = event.payload if isinstance(event.payload, dict) else {}
    revision = payload.get("revision")
    await editor_runtime_emit_room_event("editor:textmate_projection_changed",
                                         {"revision": revision if isinstance(revision, str) else ""})


def register_extension_event_bus_handlers() -> None:
    global _registered
    if _registered:
        return
    event_bus.subscribe(EventType.TextmateProjectionChanged, _handle_textmate_projection_changed)
    _registered = True
