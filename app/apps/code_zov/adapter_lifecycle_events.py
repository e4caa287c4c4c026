"""Facts about the workbench adapter's lifecycle on the app's fact bus."""

from typing import Any

from app.apps.code_zov.worker_services.event_bus import EventType, build_event, publish


async def publish_adapter_state_changed(record: dict[str, Any], *, project_root: str | None, source: str) -> None:
    await publish(build_event(EventType.AdapterStateChanged, project_root=project_root, source=source,
                              payload=dict(record)))
